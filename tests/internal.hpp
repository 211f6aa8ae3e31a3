#pragma once

// The one way the tests reach the library's private helpers: the class that
// GORV names as its friend, defined here and nowhere else. It needs nothing
// but the library, so a benchmark can include it too.

#include <cstddef>
#include <fstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "container_writer.hpp"
#include "gorvel/gorvel.hpp"

class gorvel_private_access {
 public:
  static tensor_metadata convert_to_gorv(GORV& g, tensor_metadata t, bool packed,
                                         std::size_t& offset) {
    return g._convert_to_gorv(std::move(t), packed, offset);
  }
  static void to_bf16(GORV& g, bytes& data) { g._to_bf16(data); }
  static void reorder(GORV& g, bytes& out, buffer<unsigned int>& q, buffer<bfloat16_t>& s,
                      buffer<int>& z, int cols) {
    g._gorv_reorder(out, q, s, z, cols);
  }
  static nlohmann::json header(GORV& g, std::vector<tensor_metadata>& records) {
    return g._process_json_header(records);
  }
  // The header as the model file stores it.
  static std::string header_text(GORV& g, std::vector<tensor_metadata>& records) {
    return gorvel_detail::header_text(g._process_json_header(records));
  }
  static void convert_llama(GORV& g, std::ofstream& out) { g._convert_llama(out); }
};
