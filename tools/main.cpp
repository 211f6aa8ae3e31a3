// gorvel: quantizes, converts, inspects, verifies and synthesizes 4-bit
// llama-family models.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli.hpp"
#include "gorvel/error.hpp"
#include "gorvel/version.hpp"

namespace {

// Written by hand apart from the `commands` table below, so a new command needs an entry in both.
const char main_usage[] =
    "usage: gorvel COMMAND [ARGS...]\n"
    "       gorvel --version\n"
    "\n"
    "Commands:\n"
    "  check PATH                      list every problem of a container file or\n"
    "                                  model directory, or say it is ok\n"
    "  convert MODEL_DIR [-o OUTPUT]   convert the source model of MODEL_DIR into\n"
    "                                  a GORV model file (--dry-run, --force)\n"
    "  dequantize MODEL_DIR OUT_DIR    write a 4-bit model's weights as a plain\n"
    "                                  float checkpoint (--dtype, --sharded)\n"
    "  import SRC_DIR OUT_DIR          import a published 4-bit checkpoint (AWQ,\n"
    "                                  GPTQ, compressed-tensors) into a 4-bit\n"
    "                                  source model in OUT_DIR (--dry-run, --sync)\n"
    "  inspect PATH                    list the metadata and tensors of a container\n"
    "                                  file or model directory\n"
    "  quantize SRC_DIR OUT_DIR        quantize a plain float checkpoint into a\n"
    "                                  4-bit source model in OUT_DIR (--sync)\n"
    "  synth DIR [options]             write a synthetic 4-bit source model (or a\n"
    "                                  float checkpoint) to DIR\n"
    "  verify MODEL_DIR [--gorv FILE]  check that a converted file holds exactly the\n"
    "                                  weights of the source model of MODEL_DIR\n"
    "\n"
    "Run 'gorvel COMMAND --help' for the options of a command (--json, --quiet).\n"
    "A model directory may be a hub cache folder (models--ORG--NAME): it stands\n"
    "for the snapshot its refs/main names. Every line on standard error starts\n"
    "with 'gorvel COMMAND: '. With --json, standard output holds one JSON\n"
    "document whatever the outcome; bytes that are not UTF-8 become U+FFFD.\n"
    "\n"
    "Exit status, for every command:\n"
    "  0  success (verify: the files match)\n"
    "  1  the input is bad, verify found a difference, check a problem, or\n"
    "     standard output could not be written (verify: 2)\n"
    "  2  bad usage, or verify could not read a file it needs\n"
    "  128+N  convert or quantize stopped by signal N (SIGINT, SIGTERM, SIGHUP)\n"
    "  141  standard output or error is a closed pipe (as by SIGPIPE); convert\n"
    "       and quantize then stop as for a signal, their output left as it was\n";

// One row of the dispatch table. `run` gets the words after the command's name and returns an exit
// status, or throws; `usage` is printed by main without `run` being called.
struct command {
  const char* name;
  int (*run)(const std::vector<std::string>&);
  const char* usage;
};

// Names must be unique: main's search does not stop at a match, so the later of two equal names
// would be taken.
const command commands[] = {
    {"check", gorvel_tool::run_check, gorvel_tool::check_usage},
    {"convert", gorvel_tool::run_convert, gorvel_tool::convert_usage},
    {"dequantize", gorvel_tool::run_dequantize, gorvel_tool::dequantize_usage},
    {"import", gorvel_tool::run_import, gorvel_tool::import_usage},
    {"inspect", gorvel_tool::run_inspect, gorvel_tool::inspect_usage},
    {"quantize", gorvel_tool::run_quantize, gorvel_tool::quantize_usage},
    {"synth", gorvel_tool::run_synth, gorvel_tool::synth_usage},
    {"verify", gorvel_tool::run_verify, gorvel_tool::verify_usage},
};

}  // namespace

namespace {

// Runs `chosen` on `args`: every failure becomes one line on standard error
// (and, with --json, the run's one document) and the exit status.
int run_command(const command& chosen, const std::vector<std::string>& args) {
  // Read from the raw words before the command parses them, so that a failure of the parsing
  // itself can still be reported as JSON.
  const bool json = gorvel_tool::wants_json(args);
  gorvel_tool::begin_command(chosen.name, json);
  std::string message;
  // The status for a plain std::exception, which carries none of its own; the other handlers
  // replace it.
  int status = gorvel_tool::exit_bad_input;
  try {
    // finish_output is called inside the try, so an exception it throws is reported like one from
    // the command. On success the function ends here and the failure document below is not
    // reached.
    return gorvel_tool::finish_output(chosen.run(args));
  } catch (const gorvel_tool::usage_error& e) {
    message = e.what();
    status = e.status();
    // The pointer to --help goes only to the line on standard error; `message` stays bare for the
    // JSON document.
    gorvel_tool::say(message + " (see 'gorvel " + chosen.name + " --help')");
  } catch (const gorvel_tool::tool_error& e) {
    message = e.what();
    status = e.status();
    gorvel_tool::say(message);
  } catch (const gorvel::error& e) {
    message = e.what();
    // Library errors carry a kind and no exit status, so the status is looked up from the error.
    status = gorvel_tool::status_of(e);
    gorvel_tool::say(message);
  } catch (const std::exception& e) {
    // This handler has to stay last: handlers are tried in order, and it would take every error
    // type derived from std::exception before its own handler could set the status.
    message = e.what();
    gorvel_tool::say(message);
  }
  // Reached only after a failure, with `message` and `status` set by whichever handler ran, so the
  // document and the exit status agree.
  if (json) gorvel_tool::emit_json(gorvel_tool::failure_document(message, status));
  return gorvel_tool::finish_output(status);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  // No JSON is possible here, since --json would itself be a word. `gorvel --json` alone therefore
  // goes on and ends as an unknown command, with a document.
  if (words.empty()) {
    gorvel_tool::begin_command("", false);
    gorvel_tool::say("missing command (see 'gorvel --help')");
    return gorvel_tool::exit_cannot_run;
  }
  if (words[0] == "-h" || words[0] == "--help") {
    std::fputs(main_usage, stdout);
    return gorvel_tool::exit_ok;
  }
  if (words[0] == "--version") {
    std::printf("gorvel %s\n", gorvel::version_string);
    return gorvel_tool::exit_ok;
  }
  // Stays null when no name matches; otherwise it points into the static table and remains valid
  // for the whole run.
  const command* chosen = nullptr;
  for (const auto& c : commands)
    if (words[0] == c.name) chosen = &c;
  if (chosen == nullptr) {
    // With --json, the document of a failed run, "command" empty.
    gorvel_tool::begin_command("", gorvel_tool::wants_json(words));
    // The same text goes to standard error and into the document, so it is built once.
    const std::string message = "unknown command '" + words[0] + "' (see 'gorvel --help')";
    gorvel_tool::say(message);
    gorvel_tool::emit_failure(message, gorvel_tool::exit_cannot_run);
    return gorvel_tool::finish_output(gorvel_tool::exit_cannot_run);
  }
  // `words` is known not to be empty here, so `begin() + 1` is in range even for a command without
  // arguments, which gets an empty list.
  const std::vector<std::string> args(words.begin() + 1, words.end());
  // Help is answered before run_command, so `gorvel quantize --help` works without SRC_DIR and
  // OUT_DIR and starts no work.
  if (gorvel_tool::wants_help(args)) {
    std::fputs(chosen->usage, stdout);
    return gorvel_tool::exit_ok;
  }
  return run_command(*chosen, args);
}
