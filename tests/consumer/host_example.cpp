// A host program as the README shows it: check a model directory without
// risking the process, open it, and load one tensor straight into host memory
// that belongs to an XRT buffer object, then hand that buffer to the device.
// Built against the installed package; running it needs a device.
//
//   host_example MODEL_DIR TENSOR [DEVICE_INDEX]

#include <gorvel/buffer.hpp>
#include <gorvel/check.hpp>
#include <gorvel/gorvel.hpp>

#include <xrt/xrt_bo.h>
#include <xrt/xrt_device.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: host_example MODEL_DIR TENSOR [DEVICE_INDEX]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string name = argv[2];
  const unsigned index = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 0;

  // Every problem, or none: nothing below can then end the process.
  const std::vector<gorvel::problem> problems = gorvel::check_model(dir);
  if (!problems.empty()) {
    for (const auto& p : problems) std::fprintf(stderr, "%s\n", p.message.c_str());
    return 1;
  }

  GORV model(dir);  // model.gorv when it is there, else the source model
  const tensor_metadata* tensor = model.find_tensor(name);
  if (tensor == nullptr) {
    std::fprintf(stderr, "%s holds no tensor %s\n", dir.c_str(), name.c_str());
    return 1;
  }

  // A buffer object on the device; its host memory receives the tensor, and
  // the buffer owns the object from here on (it is freed with the buffer).
  xrt::device device(index);
  auto bo = std::make_unique<xrt::bo>(device, tensor->byte_size, xrt::bo::flags::normal, 0);
  xrt::bo& handle = *bo;
  void* host = handle.map();
  bytes weights(std::move(bo), host, tensor->byte_size);
  model.load_weights(weights, name);
  handle.sync(XCL_BO_SYNC_BO_TO_DEVICE);

  std::printf("%s: %zu bytes of %s (%s) on device %u\n", dir.c_str(), weights.size(), name.c_str(),
              tensor->dtype.c_str(), index);
  return 0;
}
