// gorvel: converts, inspects, verifies and synthesizes 4-bit llama-family
// models.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli.hpp"

namespace {

const char main_usage[] =
    "usage: gorvel COMMAND [ARGS...]\n"
    "\n"
    "Commands:\n"
    "  convert MODEL_DIR [-o OUTPUT]   convert MODEL_DIR/model.safetensors to a GORV model file\n"
    "  inspect PATH [--json]           list the metadata and tensors of a container file or\n"
    "                                  model directory\n"
    "  synth DIR [options]             write a synthetic 4-bit source model to\n"
    "                                  DIR/model.safetensors\n"
    "  verify MODEL_DIR                check that MODEL_DIR/model.gorv holds exactly the\n"
    "                                  weights of MODEL_DIR/model.safetensors\n"
    "\n"
    "Run 'gorvel COMMAND --help' for the options of a command. Exit status 0 on success,\n"
    "1 on any failure.\n";

struct command {
  const char* name;
  int (*run)(const std::vector<std::string>&);
  const char* usage;
};

const command commands[] = {
    {"convert", gorvel_tool::run_convert, gorvel_tool::convert_usage},
    {"inspect", gorvel_tool::run_inspect, gorvel_tool::inspect_usage},
    {"synth", gorvel_tool::run_synth, gorvel_tool::synth_usage},
    {"verify", gorvel_tool::run_verify, gorvel_tool::verify_usage},
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  if (words.empty()) {
    std::fprintf(stderr, "gorvel: missing command (see 'gorvel --help')\n");
    return 1;
  }
  if (words[0] == "-h" || words[0] == "--help") {
    std::fputs(main_usage, stdout);
    return 0;
  }
  const command* chosen = nullptr;
  for (const auto& c : commands)
    if (words[0] == c.name) chosen = &c;
  if (chosen == nullptr) {
    std::fprintf(stderr, "gorvel: unknown command '%s' (see 'gorvel --help')\n", words[0].c_str());
    return 1;
  }
  const std::vector<std::string> args(words.begin() + 1, words.end());
  if (gorvel_tool::wants_help(args)) {
    std::fputs(chosen->usage, stdout);
    return 0;
  }
  try {
    return chosen->run(args);
  } catch (const gorvel_tool::usage_error& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "gorvel %s: %s (see 'gorvel %s --help')\n", chosen->name, e.what(),
                 chosen->name);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "gorvel: %s\n", e.what());
  }
  return 1;
}
