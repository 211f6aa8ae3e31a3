// A host program as the README shows it: open a model directory through the
// API that never ends the process, and load one tensor straight into host
// memory that belongs to an XRT buffer object, then hand that buffer to the
// device. Whatever the files hold, a failure is a gorvel::error with its kind.
// Built against the installed package; running it needs a device.
//
//   host_example MODEL_DIR TENSOR [DEVICE_INDEX]

#include <gorvel/buffer.hpp>
#include <gorvel/container.hpp>
#include <gorvel/error.hpp>
#include <gorvel/model.hpp>

#include <xrt/xrt_bo.h>
#include <xrt/xrt_device.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: host_example MODEL_DIR TENSOR [DEVICE_INDEX]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string name = argv[2];
  const unsigned index = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 0;

  try {
    const gorvel::model model(dir);  // model.gorv when it is there, else the source model
    const gorvel::container& file = model.file();
    const tensor_metadata& tensor = file.record(name);  // not_found for an unknown name

    // A buffer object on the device; its host memory receives the tensor, and
    // the buffer owns the object from here on (it is freed with the buffer).
    xrt::device device(index);
    auto bo = std::make_unique<xrt::bo>(device, tensor.byte_size, xrt::bo::flags::normal, 0);
    xrt::bo& handle = *bo;
    void* host = handle.map();
    bytes weights(std::move(bo), host, tensor.byte_size);
    file.read(name, weights);
    handle.sync(XCL_BO_SYNC_BO_TO_DEVICE);

    std::printf("%s: %zu bytes of %s (%s) on device %u\n", dir.c_str(), weights.size(),
                name.c_str(), tensor.dtype.c_str(), index);
  } catch (const gorvel::error& e) {
    // A bad file, an unknown name, a failed read: the process goes on.
    std::fprintf(stderr, "%s (%s)\n", e.what(), gorvel::errc_name(e.kind()));
    return 1;
  }
  return 0;
}
