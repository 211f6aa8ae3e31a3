#include "gorvel/model.hpp"

#include <string>
#include <utility>
#include <vector>

#include "container_scan.hpp"
#include "conversion.hpp"
#include "gorvel/check.hpp"
#include "gorvel/gorvel.hpp"
#include "shard_index.hpp"

namespace gorvel {

namespace {

// The reader under a model: opened only on a file that its check passed, so
// that it never ends the process.
class checked_reader : public SafeTensors {
 public:
  void open(const model_location& where) {
    const std::vector<std::string> problems = where.file == model_file::sharded_index
                                                  ? gorvel_detail::check_sharded(where.path)
                                                  : check_container(where.path);
    if (!problems.empty()) throw error(errc::format, problems.front(), where.path);
    if (where.file == model_file::sharded_index)
      switch_sharded(where.path);
    else
      switch_model(where.path);
  }

  std::vector<tensor_metadata>& own_records() { return tensors; }

  void check_range(const tensor_metadata& record) const {
    const std::size_t shard = _shard_for(record);
    const std::string problem = gorvel_detail::data_range_problem(
        record, 0, record.byte_size, _size_for(shard), _file_for(shard));
    if (!problem.empty()) throw error(errc::format, problem, _file_for(shard), record.name);
  }

  void read(void* dst, const tensor_metadata& record, std::uint64_t at, std::size_t n) {
    const std::string problem = _read_tensor(dst, record, at, n);
    if (!problem.empty()) throw error(errc::io, problem, tensor_file(record.name), record.name);
  }
};

}  // namespace

struct model::state {
  checked_reader reader;
  gorvel_detail::survey_result found;

  gorvel_detail::conversion_source source() {
    gorvel_detail::conversion_source src;
    src.path = reader.path();
    src.records = &reader.records();
    src.num_layers = found.num_layers;
    src.identities = gorvel_detail::identities_of(reader.path(), reader.shard_files());
    src.check_range = [this](const tensor_metadata& record) { reader.check_range(record); };
    src.read = [this](void* dst, const tensor_metadata& record, std::uint64_t at, std::size_t n) {
      reader.read(dst, record, at, n);
    };
    return src;
  }

  void require_source() const {
    if (found.converted)
      throw error(errc::unsupported, gorvel_detail::converted_refusal(reader.path()),
                  reader.path());
  }
};

model::model(const std::string& dir) : state_(std::make_unique<state>()) {
  const model_location where = locate_model(dir);
  gorvel_detail::require_model(where);
  state_->reader.open(where);
  state_->found = gorvel_detail::survey(state_->reader.own_records());
}

model::~model() = default;
model::model(model&&) noexcept = default;
model& model::operator=(model&&) noexcept = default;

const std::string& model::path() const noexcept { return state_->reader.path(); }

bool model::is_converted() const noexcept { return state_->found.converted; }

int model::num_layers() const noexcept { return state_->found.num_layers; }

const std::vector<tensor_metadata>& model::records() const noexcept {
  return state_->reader.records();
}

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
