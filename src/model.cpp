#include "gorvel/model.hpp"

#include <sys/stat.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "container_scan.hpp"
#include "conversion.hpp"
#include "gorvel/container.hpp"
#include "gorvel/gorvel.hpp"

namespace gorvel {

struct model::state {
  explicit state(const std::string& path)
      : file(path), found(gorvel_detail::survey(file.records())) {
    // The size of each file when the model was opened, for the survey's
    // check that the file holds every byte of a tensor before anything is
    // written; the reads check again.
    if (file.shard_files().empty()) {
      sizes[file.path()] = file.file_size();
    } else {
      for (const auto& shard : file.shard_files()) {
        struct stat st {};
        sizes[shard] = ::stat(shard.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      }
    }
  }

  container file;
  gorvel_detail::survey_result found;
  std::map<std::string, std::uint64_t> sizes;

  gorvel_detail::conversion_source source() {
    gorvel_detail::conversion_source src;
    src.path = file.path();
    src.records = &file.records();
    src.num_layers = found.num_layers;
    src.identities = gorvel_detail::identities_of(file.path(), file.shard_files());
    src.check_range = [this](const tensor_metadata& record) {
      const std::string& in = file.tensor_file(record.name);
      gorvel_detail::require_data_range(record, 0, record.byte_size, sizes[in], in);
    };
    src.read = [this](void* dst, const tensor_metadata& record, std::uint64_t at, std::size_t n) {
      file.read_range(record.name, at, dst, n);
    };
    src.layout = [this] { return file.layout_problems(); };
    return src;
  }

  void require_source() const {
    if (found.converted)
      throw error(errc::unsupported, gorvel_detail::converted_refusal(file.path()), file.path());
  }
};

namespace {

std::string located(const std::string& dir) {
  const model_location where = locate_model(dir);
  gorvel_detail::require_model(where);
  return where.path;
}

}  // namespace

model::model(const std::string& dir) : state_(std::make_unique<state>(located(dir))) {}

model::~model() = default;
model::model(model&&) noexcept = default;
model& model::operator=(model&&) noexcept = default;

const std::string& model::path() const noexcept { return state_->file.path(); }

bool model::is_converted() const noexcept { return state_->found.converted; }

int model::num_layers() const noexcept { return state_->found.num_layers; }

const container& model::file() const noexcept { return state_->file; }

std::vector<tensor_metadata> model::plan() const {
  state_->require_source();
  return gorvel_detail::output_records(gorvel_detail::conversion_sources(state_->source()));
}

std::uint64_t model::converted_size() const {
  return gorvel_detail::converted_file_size(plan(), path());
}

void model::convert(const std::string& output, const convert_options& options) {
  state_->require_source();
  try {
    gorvel_detail::convert(state_->source(), output, options);
  } catch (const gorvel_detail::callback_exception& c) {
    std::rethrow_exception(c.inner);
  }
}

}  // namespace gorvel
