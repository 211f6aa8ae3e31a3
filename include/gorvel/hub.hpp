#pragma once

// Model folders in a hub cache. A cache keeps each model in a folder named
// "models--ORG--NAME" that holds "refs/main" (the hash of the revision the
// main branch points at) and "snapshots/HASH" (that revision's files, as
// links into the cache's blobs). A host that takes a model directory can be
// given the cache folder and open the snapshot it stands for.

#include <string>

#include "gorvel/error.hpp"
#include "gorvel/export.hpp"

namespace gorvel {

// The model directory a path given for one stands for.
struct resolved_model_dir {
  // The folder to open: `dir` itself, or the snapshot of the cache folder.
  std::string path;
  // True when `dir` is a cache folder resolved through its refs/main.
  bool from_cache = false;
  // The revision hash that refs/main holds; empty unless from_cache.
  std::string revision;
};

// Resolves `dir`: a folder whose last name starts with "models--" and that
// holds no model file of its own (model.gorv, model.safetensors,
// model.safetensors.index.json) but a "refs/main" stands for
// dir + "/snapshots/" + the hash that refs/main holds; any other path
// (another folder, a file, a missing path) stands for itself and is returned
// unchanged. refs/main is untrusted: it must be a regular file of at most 256
// bytes holding one revision hash of 7 to 64 hexadecimal digits (a final
// line end allowed), so the snapshot path never leaves the cache folder.
// Throws gorvel::error, naming the file, when a cache folder cannot be
// resolved: refs/main missing (not_found) or unreadable (io), a hash of other
// characters (format), or its snapshot missing or not a folder (not_found).
// Reads nothing but refs/main, never blocks on a special file and never ends
// the process.
GORVEL_API resolved_model_dir resolve_model_dir(const std::string& dir);

}  // namespace gorvel
