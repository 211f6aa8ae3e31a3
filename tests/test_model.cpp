// gorvel::model and the throwing dequantizations, used as a host program
// would: every failure is caught as a gorvel::error of the right kind, in one
// process, and the same process goes on to convert a good model.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gorvel/dequantize.hpp"
#include "gorvel/error.hpp"
#include "gorvel/gorvel.hpp"
#include "gorvel/llama.hpp"
#include "gorvel/model.hpp"
#include "gorvel/writer.hpp"
#include "internal.hpp"
#include "model_builder.hpp"
#include "support.hpp"

using namespace test_support;
using gorvel::errc;
using rururivo::bfloat16_t;

namespace {

// Runs `f`, which must throw a gorvel::error of `kind`; returns the error.
gorvel::error expect_error(errc kind, const std::function<void()>& f) {
  try {
    f();
    ADD_FAILURE() << "nothing thrown; expected " << gorvel::errc_name(kind);
  } catch (const gorvel::error& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
    return e;
  }
  return gorvel::error(kind, "");
}

std::string write_model(const std::vector<tensor_spec>& tensors) {
  const std::string dir = fresh_dir();
  write_file(dir + "/model.safetensors", build_container(tensors, {{"format", "pt"}}));
  return dir;
}

// What the specified class writes for the same source: the reference.
std::string converted_by_gorv(const std::string& dir) {
  const std::string out = fresh_dir() + "/model.gorv";
  GORV(dir, gorvel::source_model).convert_model(out);
  return read_file(out);
}

}  // namespace

TEST(HostProgram, SurvivesEveryFailureThenConvertsAGoodModel) {
  const std::string scratch = fresh_dir();

  // A missing directory, a file where the directory should be, an empty one.
  const gorvel::error missing =
      expect_error(errc::not_found, [&] { gorvel::model{scratch + "/nowhere"}; });
  EXPECT_EQ(std::string(missing.what()),
            "Failed to open file: " + scratch +
                "/nowhere/model.safetensors: no such directory: " + scratch + "/nowhere");
  EXPECT_EQ(missing.path(), scratch + "/nowhere/model.safetensors");
  write_file(scratch + "/plain", "x");
  expect_error(errc::not_found, [&] { gorvel::model{scratch + "/plain"}; });
  expect_error(errc::not_found, [&] { gorvel::model{scratch}; });

  // A damaged file.
  const std::string damaged = fresh_dir();
  write_file(damaged + "/model.safetensors", container("{\"x\": 1"));
  const gorvel::error bad = expect_error(errc::format, [&] { gorvel::model{damaged}; });
  EXPECT_EQ(bad.path(), damaged + "/model.safetensors");

  const std::string dir = write_model(source_model(model_shape{}));
  gorvel::model m(dir);
  EXPECT_FALSE(m.is_converted());
  EXPECT_EQ(m.num_layers(), 2);
  EXPECT_EQ(m.path(), dir + "/model.safetensors");

  // Outputs that cannot be written: private nodes and folders of the test's
  // own, each refused before anything is created.
  ASSERT_EQ(mkfifo((scratch + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((scratch + "/folder").c_str(), 0755), 0);
  struct unwritable {
    std::string path;
    errc kind;
  };
  std::vector<unwritable> outputs = {
      {"", errc::invalid_argument},
      {scratch + "/fifo", errc::invalid_argument},
      {scratch + "/folder", errc::invalid_argument},
      {scratch + "/missing/model.gorv", errc::io},
      {scratch + "/plain/model.gorv", errc::io},             // a file as a folder
      {dir + "/model.safetensors", errc::invalid_argument},  // the source itself
  };
  if (mknod((scratch + "/device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
    outputs.push_back({scratch + "/device", errc::invalid_argument});
  const std::vector<std::string> before = folder_entries(scratch);
  for (const auto& o : outputs) {
    SCOPED_TRACE(o.path);
    const gorvel::error e = expect_error(o.kind, [&] { m.convert(o.path); });
    EXPECT_EQ(std::string(e.what()).rfind("Failed to open output file: " + o.path, 0), 0u)
        << e.what();
    EXPECT_EQ(e.path(), o.path);
  }
  EXPECT_EQ(folder_entries(scratch), before);
  EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"model.safetensors"});

  // A callback that throws stops the conversion: its own exception comes
  // back, nothing is left, and the object converts afterwards.
  const std::string out = dir + "/model.gorv";
  gorvel::convert_options stop_at_third;
  stop_at_third.progress = [](const conversion_progress& p) {
    if (p.tensors_done == 3) throw std::out_of_range("stop here");
  };
  EXPECT_THROW(m.convert(out, stop_at_third), std::out_of_range);
  gorvel::convert_options cancel;
  cancel.progress = [](const conversion_progress&) {
    throw gorvel::error(errc::cancelled, "cancelled by the host");
  };
  expect_error(errc::cancelled, [&] { m.convert(out, cancel); });
  EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"model.safetensors"});

  std::vector<std::string> seen;
  gorvel::convert_options options;
  options.progress = [&](const conversion_progress& p) { seen.push_back(p.name); };
  m.convert(out, options);
  EXPECT_EQ(seen.size(), 21u);
  // The object stays on its source; the written file is the reference's.
  EXPECT_FALSE(m.is_converted());
  EXPECT_EQ(read_file(out), converted_by_gorv(dir));
  EXPECT_EQ(read_file(out).size(), m.converted_size());
  EXPECT_TRUE(m.refusals().empty());

  // The directory now opens on the converted file, which has no plan.
  gorvel::model converted(dir);
  EXPECT_TRUE(converted.is_converted());
  EXPECT_EQ(converted.num_layers(), 2);
  EXPECT_EQ(converted.path(), out);
  expect_error(errc::unsupported, [&] { converted.plan(); });
  expect_error(errc::unsupported, [&] { converted.convert(dir + "/again.gorv"); });
  EXPECT_FALSE(file_exists(dir + "/again.gorv"));
}

// A conversion that fails or is stopped on the way, onto an older output:
// the output stays as it was, nothing else is left, and the same object then
// converts.
TEST(HostProgram, AConversionStoppedOnTheWayLeavesTheOutputAsItWas) {
  const std::string dir = write_model(source_model(model_shape{}));
  const std::string out = dir + "/model.gorv";
  write_file(out, "older");
  gorvel::model m(dir, gorvel::source_model);
  const auto stop_at_third = [](const conversion_progress& p) {
    if (p.tensors_done == 3) throw gorvel::error(errc::cancelled, "stopped by the host");
  };
  struct stopped {
    const char* what;
    std::function<void()> convert;
  };
  const std::vector<stopped> cases = {
      {"a full disk",
       [&] {
         const file_size_limit limit(65536);
         const gorvel::error e = expect_error(errc::io, [&] { m.convert(out); });
         EXPECT_EQ(std::string(e.what()).rfind("Failed to write output file: " + out, 0), 0u);
         EXPECT_EQ(e.path(), out);
       }},
      {"a callback's own exception",
       [&] {
         gorvel::convert_options o;
         o.progress = [](const conversion_progress& p) {
           if (p.tensors_done == 3) throw std::out_of_range("stop here");
         };
         EXPECT_THROW(m.convert(out, o), std::out_of_range);
       }},
      {"a cancellation on threads",
       [&] {
         gorvel::convert_options o;
         o.progress = stop_at_third;
         o.threads = 3;
         expect_error(errc::cancelled, [&] { m.convert(out, o); });
       }},
      {"a durable cancellation",
       [&] {
         gorvel::convert_options o;
         o.progress = stop_at_third;
         o.durable = true;
         expect_error(errc::cancelled, [&] { m.convert(out, o); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.convert();
    EXPECT_EQ(read_file(out), "older");
    EXPECT_EQ(folder_entries(dir), (std::vector<std::string>{"model.gorv", "model.safetensors"}));
  }
  m.convert(out);
  EXPECT_EQ(read_file(out), converted_by_gorv(dir));

  // A source that loses its end after it was opened fails on the read.
  const std::string cut = write_model(source_model(model_shape{}));
  gorvel::model shortened(cut);
  ASSERT_EQ(truncate((cut + "/model.safetensors").c_str(), 4096), 0);
  const gorvel::error e = expect_error(errc::io, [&] { shortened.convert(cut + "/model.gorv"); });
  EXPECT_EQ(std::string(e.what()).rfind("Failed to read tensor data: lm_head.weight in " + cut, 0),
            0u)
      << e.what();
  EXPECT_EQ(folder_entries(cut), std::vector<std::string>{"model.safetensors"});
}

TEST(HostProgram, ThePlanIsWhatTheConversionWrites) {
  const std::string dir = write_model(source_model(model_shape{}));
  gorvel::model m(dir);
  const std::vector<tensor_metadata> plan = m.plan();
  GORV reference(dir);
  const std::vector<tensor_metadata> expected = reference.conversion_plan();
  ASSERT_EQ(plan.size(), expected.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(plan[i].name, expected[i].name);
    EXPECT_EQ(plan[i].dtype, expected[i].dtype);
    EXPECT_EQ(plan[i].shape, expected[i].shape);
    EXPECT_EQ(plan[i].data_offsets, expected[i].data_offsets);
  }
}

// Each refusal of a source has its kind, the message GORV ends the process
// with, and names the tensor concerned.
TEST(HostProgram, RefusedSourcesHaveTheirKinds) {
  const std::string q = "model.layers.0.self_attn.q_proj.weight";
  struct refused {
    const char* what;
    std::function<void(std::vector<tensor_spec>&)> change;
    errc kind;
    std::string tensor;
  };
  const std::vector<refused> cases = {
      {"no lm_head", [](auto& t) { mutate(t, "lm_head.weight", nullptr); }, errc::not_found,
       "lm_head.weight"},
      {"no scales", [&](auto& t) { mutate(t, q + "_scale", nullptr); }, errc::not_found,
       q + "_scale"},
      {"scales of another width",
       [&](auto& t) {
         mutate(t, q + "_scale", [](tensor_spec& s) {
           s.dtype = "F32";
           s.data += s.data;
         });
       },
       errc::size_mismatch, q + "_scale"},
      {"a 3-D weight",
       [&](auto& t) {
         mutate(t, q, [](tensor_spec& s) { s.shape = {1, s.shape[0], s.shape[1]}; });
       },
       errc::format, q},
      {"columns the packing cannot hold",
       [&](auto& t) {
         mutate(t, q, [](tensor_spec& s) {
           s.shape[1] = 8;
           s.data.resize(s.shape[0] * 8 * 4);
         });
         mutate(t, q + "_scale", [](tensor_spec& s) {
           s.shape[1] = 2;
           s.data.resize(s.shape[0] * 2 * 2);
         });
         mutate(t, q + "_zero_point", [](tensor_spec& s) {
           s.shape[1] = 2;
           s.data.resize(s.shape[0] * 2 * 4);
         });
       },
       errc::unsupported, q},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<tensor_spec> t = source_model(model_shape{});
    c.change(t);
    const std::string dir = write_model(t);
    gorvel::model m(dir);
    const gorvel::error planned = expect_error(c.kind, [&] { m.plan(); });
    EXPECT_EQ(planned.tensor(), c.tensor);
    // Collected, the same refusal comes first, with the same facts.
    const std::vector<gorvel::problem> all = m.refusals();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().message, planned.what());
    EXPECT_EQ(all.front().kind, c.kind);
    EXPECT_EQ(all.front().tensor, c.tensor);
    EXPECT_EQ(planned.path(), dir + "/model.safetensors");
    const gorvel::error converting = expect_error(c.kind, [&] { m.convert(dir + "/model.gorv"); });
    EXPECT_STREQ(converting.what(), planned.what());
    EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"model.safetensors"});
    // The specified class ends the process with the same line.
    EXPECT_EXIT(GORV(dir).convert_model(dir + "/model.gorv"), testing::ExitedWithCode(1),
                "^" + regex_literal(std::string(planned.what()) + "\n") + "$");
  }
}

TEST(HostProgram, TheThrowingDequantizationsAgreeWithTheSpecifiedOnes) {
  const quantized q = random_quantized(40, 256, 7);
  buffer<unsigned int> qw;
  buffer<bfloat16_t> s;
  buffer<int> z;
  fill(qw, q.q);
  fill(s, q.s);
  fill(z, q.z);

  buffer<float> mine, theirs;
  gorvel::dequantize_unpacked(mine, qw, s, z, 256);
  GORV::gorv_dequantize(theirs, qw, s, z, 256);
  ASSERT_EQ(mine.size(), theirs.size());
  EXPECT_EQ(std::memcmp(mine.data(), theirs.data(), mine.size() * sizeof(float)), 0);

  // The packed form of the same matrix, through a conversion's packing.
  bytes packed(2 * 5120);
  buffer<unsigned int> q2;
  buffer<bfloat16_t> s2;
  buffer<int> z2;
  fill(q2, q.q);
  fill(s2, q.s);
  fill(z2, q.z);
  gorvel_private_access::reorder(scratch_model(), packed, q2, s2, z2, 256);
  bytes out_mine, out_theirs;
  gorvel::dequantize_packed<bfloat16_t>(out_mine, packed, 256);
  GORV::gorv_dequantize<bfloat16_t>(out_theirs, packed, 256);
  ASSERT_EQ(out_mine.size(), 64u * 256 * 2);
  EXPECT_EQ(std::memcmp(out_mine.data(), out_theirs.data(), out_mine.size()), 0);

  // Failures, with nothing written to a sized output.
  bytes small(100);
  std::memset(small.data(), 0xAB, small.size());
  const gorvel::error e = expect_error(
      errc::size_mismatch, [&] { gorvel::dequantize_packed<bfloat16_t>(small, packed, 256); });
  EXPECT_STREQ(e.what(), "Weight size mismatch: 100 != 32768");
  EXPECT_EQ(small.data()[0], 0xAB);
  buffer<float> wrong(5);
  expect_error(errc::size_mismatch, [&] { gorvel::dequantize_unpacked(wrong, qw, s, z, 256); });
  bytes empty;
  expect_error(errc::invalid_argument,
               [&] { gorvel::dequantize_packed<float>(empty, packed, 384); });
  expect_error(errc::invalid_argument, [&] { gorvel::dequantize_packed<float>(empty, packed, 0); });
  expect_error(errc::invalid_argument,
               [&] { gorvel::dequantize_packed<float>(empty, small, 256); });
  EXPECT_EQ(empty.size(), 0u);
  buffer<unsigned int> short_q;
  fill(short_q, std::vector<std::uint32_t>(3));
  buffer<float> out;
  expect_error(errc::invalid_argument,
               [&] { gorvel::dequantize_unpacked(out, short_q, s, z, 256); });
  expect_error(errc::invalid_argument, [&] { gorvel::dequantize_unpacked(out, qw, s, z, 48); });
  EXPECT_EQ(out.size(), 0u);
}

TEST(HostProgram, WriteSafetensorsCopiesAContainerAndThrows) {
  const std::string dir = write_model(source_model(model_shape{}));
  const std::string source = dir + "/model.safetensors";
  gorvel::container file(source);
  const std::string out = fresh_dir();
  gorvel::write_safetensors(file, out + "/copy.safetensors");
  SafeTensors(source).write_safetensors(out + "/reference.safetensors");
  EXPECT_TRUE(read_file(out + "/copy.safetensors") == read_file(out + "/reference.safetensors"));

  const gorvel::error self =
      expect_error(errc::invalid_argument, [&] { gorvel::write_safetensors(file, source); });
  EXPECT_STREQ(
      self.what(),
      ("Failed to open output file: " + source + ": it is the source file being read").c_str());
  expect_error(errc::io, [&] { gorvel::write_safetensors(file, out + "/missing/x"); });

  // A source that lost its end: refused before anything is created.
  std::string image = read_file(source);
  image.resize(image.size() - 1);
  write_file(dir + "/short.safetensors", image);
  gorvel::container cut(dir + "/short.safetensors");
  const std::vector<std::string> before = folder_entries(out);
  expect_error(errc::format, [&] { gorvel::write_safetensors(cut, out + "/cut.safetensors"); });
  EXPECT_EQ(folder_entries(out), before);
}

// The one list of what a conversion writes, against a literal expectation.
TEST(HostProgram, TheLlamaListIsTheConversionOrder) {
  const std::vector<std::string> one_layer = {
      "lm_head.weight",
      "model.embed_tokens.weight",
      "model.norm.weight",
      "model.layers.0.input_layernorm.weight",
      "model.layers.0.self_attn.q_proj.weight",
      "model.layers.0.self_attn.k_proj.weight",
      "model.layers.0.self_attn.v_proj.weight",
      "model.layers.0.self_attn.o_proj.weight",
      "model.layers.0.mlp.down_proj.weight",
      "model.layers.0.mlp.gate_proj.weight",
      "model.layers.0.mlp.up_proj.weight",
      "model.layers.0.post_attention_layernorm.weight",
  };
  const std::vector<bool> packed = {true, false, false, false, true, true,
                                    true, true,  true,  true,  true, false};
  ASSERT_EQ(gorvel::llama::converted_count(1), one_layer.size());
  EXPECT_EQ(gorvel::llama::converted_count(0), 3u);
  EXPECT_EQ(gorvel::llama::converted_count(-4), 3u);
  for (std::size_t i = 0; i < one_layer.size(); ++i) {
    EXPECT_EQ(gorvel::llama::converted_at(i).name, one_layer[i]);
    EXPECT_EQ(gorvel::llama::converted_at(i).packed, packed[i]) << one_layer[i];
  }
  EXPECT_EQ(gorvel::llama::converted_at(3 + 9 * 41 + 5).name,
            "model.layers.41.mlp.down_proj.weight");
}

// A complete output that its writer cannot read back is a conversion done:
// the tool says so with status 0 (the original class still ends the process,
// its message saying the output is complete).
TEST(HostProgram, TheToolCountsACompleteOutputItCannotReadBackAsWritten) {
  if (std::string(GORVEL_TOOL_PATH).empty()) GTEST_SKIP() << "no tool built";
  const std::string dir = write_model(source_model(model_shape{}));
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  const std::string out = fresh_dir();
  ASSERT_EQ(chmod(out.c_str(), 0777), 0);
  const std::string output = out + "/model.gorv";
  const pid_t pid = fork();
  if (pid == 0) {
    // The new file gets no permission bits at all, so an unprivileged user
    // who wrote it cannot open it again.
    if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
    umask(0777);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, 1) < 0) _exit(4);
    std::string tool = GORVEL_TOOL_PATH, convert = "convert", o = "-o", quiet = "--quiet";
    std::string d = dir, path = output;
    char* argv[] = {tool.data(), convert.data(), d.data(), o.data(),
                    path.data(), quiet.data(),   nullptr};
    execv(argv[0], argv);
    _exit(errno == EACCES ? 77 : 127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "the tool lies in a folder the unprivileged user cannot enter";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(folder_entries(out), std::vector<std::string>{"model.gorv"});
  ASSERT_EQ(chmod(output.c_str(), 0644), 0);
  EXPECT_EQ(read_file(output), converted_by_gorv(dir));
}
