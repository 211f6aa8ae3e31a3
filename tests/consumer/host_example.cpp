// A host program as the README shows it, on the library's own API: every
// failure of the library arrives as a gorvel::error with its kind, and nothing
// in it ends the process. In one process it meets a corpus of damaged files,
// an unknown tensor name, a wrong-size buffer, a missing directory and
// outputs it cannot write, each caught with the kind it must have; then it
// opens a good model, converts it when it holds a source model, reads the
// converted file back, and loads one tensor, with a device index straight into
// the host memory of an XRT buffer object that it hands to the device.
// Built against the installed package; the tests run it without a device.
//
//   host_example SCRATCH_DIR MODEL_DIR TENSOR [DEVICE_INDEX]
//
// SCRATCH_DIR, an existing empty folder, receives the damaged files.

#include <gorvel/buffer.hpp>
#include <gorvel/container.hpp>
#include <gorvel/dequantize.hpp>
#include <gorvel/error.hpp>
#include <gorvel/model.hpp>

#include <sys/stat.h>
#include <xrt/xrt_bo.h>
#include <xrt/xrt_device.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

int failures = 0;

// Runs `f`, which must throw a gorvel::error of kind `want`.
void expect(const std::string& what, gorvel::errc want, const std::function<void()>& f) {
  try {
    f();
    std::printf("FAIL %s: nothing thrown, %s expected\n", what.c_str(), gorvel::errc_name(want));
  } catch (const gorvel::error& e) {
    if (e.kind() == want) {
      std::printf("ok   %s: %s\n", what.c_str(), gorvel::errc_name(e.kind()));
      return;
    }
    std::printf("FAIL %s: %s (%s), %s expected\n", what.c_str(), e.what(),
                gorvel::errc_name(e.kind()), gorvel::errc_name(want));
  }
  ++failures;
}

// A container file: the 8-byte little-endian header length (that of
// `header` unless `length` is given), then `header` and `data`.
std::string container_bytes(const std::string& header, const std::string& data = {},
                            std::uint64_t length = 0) {
  if (length == 0) length = header.size();
  std::string file;
  for (int i = 0; i < 8; ++i) file += static_cast<char>((length >> (8 * i)) & 0xFF);
  return file + header + data;
}

void write(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// The damaged files, each opened (and read, where opening may pass) through
// gorvel::container and gorvel::model.
void survive_damaged_files(const std::string& scratch) {
  using gorvel::errc;
  struct damaged {
    const char* name;
    std::string contents;
    errc kind;
  };
  const std::vector<damaged> corpus = {
      {"short", std::string("\x05\x00\x00", 3), errc::format},
      {"length_past_the_end", container_bytes("{}", "", std::uint64_t{1} << 62), errc::format},
      {"not_json", container_bytes("{\"x\": 1"), errc::format},
      {"not_an_object", container_bytes("[1, 2]"), errc::format},
      {"ill_typed",
       container_bytes(R"({"x":{"dtype":"F32","shape":"two","data_offsets":[0,8]}})",
                       std::string(8, '\0')),
       errc::format},
      {"offsets_overflow",
       container_bytes(
           R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,18446744073709551615]}})"),
       errc::format},
      {"unknown_dtype",
       container_bytes(R"({"x":{"dtype":"Q9","shape":[2],"data_offsets":[0,8]}})",
                       std::string(8, '\0')),
       errc::unsupported},
  };
  for (const auto& d : corpus) {
    const std::string path = scratch + "/" + d.name + ".safetensors";
    write(path, d.contents);
    expect(std::string("open ") + d.name, d.kind, [&] { gorvel::container{path}; });
  }
  expect("open a file that is not there", errc::not_found,
         [&] { gorvel::container{scratch + "/absent.safetensors"}; });

  // A header that opens, its tensor's bytes beyond the end of the file.
  const std::string cut = scratch + "/cut.safetensors";
  write(cut, container_bytes(R"({"x":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})",
                             std::string(8, '\0')));
  gorvel::container opened(cut);
  bytes into;
  expect("read data past the end", errc::format, [&] { opened.read("x", into); });

  // A sharded model whose index names a shard that is not there.
  const std::string index = scratch + "/model.safetensors.index.json";
  write(index, R"({"weight_map": {"x": "model-00001-of-00001.safetensors"}})");
  expect("open an index of a missing shard", errc::not_found, [&] { gorvel::container{index}; });

  // A model directory whose file is damaged, and one that is not there.
  const std::string dir = scratch + "/damaged_model";
  ::mkdir(dir.c_str(), 0755);
  write(dir + "/model.safetensors", container_bytes("{\"x\""));
  expect("open a damaged model", errc::format, [&] { gorvel::model{dir}; });
  expect("open a missing directory", errc::not_found,
         [&] { gorvel::model{scratch + "/no_such_model"}; });
}

// Wrong requests and outputs that cannot be written, on a good model; the
// object stays usable after each.
void survive_mistakes(const std::string& scratch, gorvel::model& model, const std::string& name) {
  using gorvel::errc;
  expect("an unknown tensor name", errc::not_found,
         [&] { model.file().record("model.no_such_tensor.weight"); });
  bytes unknown;
  expect("a read of an unknown tensor", errc::not_found,
         [&] { model.file().read("model.no_such_tensor.weight", unknown); });
  const std::size_t size = model.file().record(name).byte_size;
  bytes wrong(size + 1);
  expect("a wrong-size buffer", errc::size_mismatch, [&] { model.file().read(name, wrong); });
  if (model.is_converted()) return;

  expect("an output in a missing folder", errc::io,
         [&] { model.convert(scratch + "/no/such/folder/model.gorv"); });
  expect("an output that is a folder", errc::invalid_argument, [&] { model.convert(scratch); });
  expect("the source as the output", errc::invalid_argument, [&] { model.convert(model.path()); });
  gorvel::convert_options stop;
  stop.progress = [](const conversion_progress& p) {
    if (p.tensors_done == 2) throw gorvel::error(gorvel::errc::cancelled, "stopped by the host");
  };
  expect("a conversion the host stops", errc::cancelled,
         [&] { model.convert(scratch + "/stopped.gorv", stop); });
  if (std::ifstream(scratch + "/stopped.gorv")) {
    std::printf("FAIL a stopped conversion left its output\n");
    ++failures;
  }
}

// Says what was loaded; a packed tensor is also decoded on the host.
void describe(const gorvel::model& model, const tensor_metadata& tensor, const bytes& weights,
              const char* where) {
  std::size_t values = 0;
  if (tensor.dtype == "GORV" && tensor.shape.size() == 2) {
    bytes plain;
    gorvel::dequantize_packed<float>(plain, weights, tensor.shape[1]);
    values = plain.size() / sizeof(float);
  }
  std::printf("%s: %zu bytes of %s (%s), %zu values decoded, %s\n", model.path().c_str(),
              weights.size(), tensor.name.c_str(), tensor.dtype.c_str(), values, where);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: host_example SCRATCH_DIR MODEL_DIR TENSOR [DEVICE_INDEX]\n");
    return 2;
  }
  const std::string scratch = argv[1];
  const std::string dir = argv[2];
  const std::string name = argv[3];
  const bool on_device = argc > 4;
  const unsigned index = on_device ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)) : 0;

  try {
    survive_damaged_files(scratch);

    gorvel::model model(dir);  // model.gorv when it is there, else the source model
    survive_mistakes(scratch, model, name);
    if (!model.is_converted()) {
      model.convert(dir + "/model.gorv");
      model = gorvel::model(dir);  // now the converted file
    }
    const tensor_metadata& tensor = model.file().record(name);  // not_found when absent

    if (on_device) {
      // A buffer object on the device; its host memory receives the tensor,
      // and the buffer owns the object from here on (it is freed with the
      // buffer).
      xrt::device device(index);
      auto bo = std::make_unique<xrt::bo>(device, tensor.byte_size, xrt::bo::flags::normal, 0);
      xrt::bo& handle = *bo;
      void* host = handle.map();
      bytes weights(std::move(bo), host, tensor.byte_size);
      model.file().read(name, weights);
      handle.sync(XCL_BO_SYNC_BO_TO_DEVICE);
      describe(model, tensor, weights, "on the device");
    } else {
      bytes weights;
      model.file().read(name, weights);  // sized to the tensor
      describe(model, tensor, weights, "in host memory");
    }
  } catch (const gorvel::error& e) {
    std::fprintf(stderr, "%s (%s)\n", e.what(), gorvel::errc_name(e.kind()));
    return 1;  // a host would go on with its other models
  }
  if (failures != 0) {
    std::fprintf(stderr, "host_example: %d failure%s of the wrong kind\n", failures,
                 failures == 1 ? "" : "s");
    return 1;
  }
  return 0;
}
