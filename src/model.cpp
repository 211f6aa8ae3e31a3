/*
 * Opens a model folder as a container and offers a conversion plan, a list of refusals and the
 * conversion itself, plus a plain copy of an open container. The private state keeps the
 * container, a survey of its records and the file sizes measured at opening. Planning and
 * converting first reject a model that is already converted, then pass the conversion code a
 * source whose callbacks read through that container. The refusal list reports such problems as
 * entries instead of throwing at the first.
 */
#include "gorvel/model.hpp"

#include <sys/stat.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "container_scan.hpp"
#include "container_writer.hpp"
#include "conversion.hpp"
#include "gorvel/container.hpp"
#include "gorvel/gorvel.hpp"
#include "gorvel/writer.hpp"

namespace gorvel {

namespace {

// The size of each file of a container when it was opened, for the check
// that the file holds every byte of a tensor before anything is written; the
// reads check again.
class range_check {
 public:
  explicit range_check(const container& file) : file_(file) {
    if (file.shard_files().empty()) {
      sizes_[file.path()] = file.file_size();
      return;
    }
    for (const auto& shard : file.shard_files()) {
      struct stat st {};
      // A shard that cannot be examined is entered with size 0 instead of throwing here, so the
      // trouble surfaces when one of its tensors is checked.
      sizes_[shard] = ::stat(shard.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
  }

  void operator()(const tensor_metadata& record) const {
    const std::string& in = file_.tensor_file(record.name);
    const auto it = sizes_.find(in);
    // A file absent from the map also counts as 0 bytes long, so an unmeasured file is never
    // credited with data.
    gorvel_detail::require_data_range(record, 0, record.byte_size,
                                      it == sizes_.end() ? 0 : it->second, in);
  }

 private:
  const container& file_;
  std::map<std::string, std::uint64_t> sizes_;
};

}  // namespace

// Member order matters: found and check are both initialized from file, so file must be declared
// first. check also keeps a reference to file, which holds because the state lives on the heap and
// stays at one address when a model is moved.
struct model::state {
  explicit state(const std::string& path)
      : file(path), found(gorvel_detail::survey(file.records())), check(file) {}

  container file;
  gorvel_detail::survey_result found;
  range_check check;

  // The returned source borrows from this state: its records pointer and its three callbacks must
  // not be used after the state is gone.
  gorvel_detail::conversion_source source() {
    gorvel_detail::conversion_source src;
    src.path = file.path();
    src.records = &file.records();
    src.num_layers = found.num_layers;
    src.identities = gorvel_detail::identities_of(file.path(), file.shard_files());
    src.check_range = [this](const tensor_metadata& record) { check(record); };
    src.read = [this](void* dst, const tensor_metadata& record, std::uint64_t at, std::size_t n) {
      file.read_range(record.name, at, dst, n);
    };
    // The container's reads may run side by side.
    src.concurrent_reads = true;
    src.layout = [this] { return file.layout_problems(); };
    return src;
  }

  void require_source() const {
    if (found.converted)
      throw error(errc::unsupported, gorvel_detail::converted_refusal(file.path()), file.path());
  }
};

namespace {

// Runs inside the constructors' initializers, so require_model sees the location before a
// container is opened on its path.
std::string located(const model_location& where) {
  gorvel_detail::require_model(where);
  return where.path;
}

}  // namespace

model::model(const std::string& dir)
    : state_(std::make_unique<state>(located(locate_model(dir)))) {}

model::model(const std::string& dir, source_model_t)
    : state_(std::make_unique<state>(located(locate_source(dir)))) {}

// Defined here because unique_ptr needs the complete state type to delete it.
model::~model() = default;
// A moved-from model has a null state, so it may only be destroyed or assigned to; its other
// methods would dereference null.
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

std::vector<problem> model::refusals() const {
  // A converted model gets this single entry, and its tensors are not surveyed.
  if (state_->found.converted)
    return {{errc::unsupported, path(), "", gorvel_detail::converted_refusal(path())}};
  std::vector<problem> found;
  gorvel_detail::refusals collected(found, path());
  const range_check& check = state_->check;
  gorvel_detail::survey_conversion(state_->file.records(), state_->found.num_layers, collected,
                                   [&](const tensor_metadata& record) {
                                     // A failed range check becomes an entry in the list, so the
                                     // survey goes on to the remaining tensors.
                                     try {
                                       check(record);
                                     } catch (const error& e) {
                                       found.push_back(problem::from(e));
                                     }
                                   });
  for (auto& p : state_->file.layout_problems()) found.push_back(std::move(p));
  return found;
}

// Goes through plan, so it too throws for a model that is already converted.
std::uint64_t model::converted_size() const {
  return gorvel_detail::converted_file_size(plan(), path());
}

void model::convert(const std::string& output, const convert_options& options) {
  state_->require_source();
  try {
    gorvel_detail::convert(state_->source(), output, options);
  } catch (const gorvel_detail::callback_exception& c) {
    // Callers get the exception held in the wrapper, with its own type, rather than the internal
    // wrapper.
    std::rethrow_exception(c.inner);
  }
}

void write_safetensors(container& source, const std::string& path, const write_options& options) {
  std::vector<const tensor_metadata*> records;
  records.reserve(source.records().size());
  // These pointers refer to the container's own records, so the source must keep them unchanged
  // until the copy ends.
  for (const auto& record : source.records()) records.push_back(&record);
  const range_check check(source);
  gorvel_detail::write_copy(
      path, source.metadata(), records,
      gorvel_detail::identities_of(source.path(), source.shard_files()), check,
      [&source](void* dst, const tensor_metadata& record, std::uint64_t at, std::size_t n) {
        source.read_range(record.name, at, dst, n);
      },
      options, true);
}

}  // namespace gorvel
