// The JSON text that the native side writes: compact, keys in field order, the fixed set of string
// escapes, unsigned integers in full, floats in their shortest round-trip form. Writing never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records.hpp"

namespace korimbel {

void write_json_string(std::string& out, std::string_view text);
void write_json_u64(std::string& out, std::uint64_t value);
void write_json_f64(std::string& out, double value);

void peer_to_json(std::string& out, const Peer& peer);
void test_result_to_json(std::string& out, const TestResult& result);
void test_progress_to_json(std::string& out, const TestProgress& progress);

void peers_to_json(std::string& out, const std::vector<Peer>& peers);
void test_results_to_json(std::string& out, const std::vector<TestResult>& results);

// Convenience forms that return a fresh text.
std::string json_string(std::string_view text);
std::string to_json(const Peer& peer);
std::string to_json(const TestResult& result);
std::string to_json(const TestProgress& progress);

}  // namespace korimbel
