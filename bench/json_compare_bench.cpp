// norvane's JSON layer beside simdjson (DOM), RapidJSON (DOM) and nlohmann-json, reading into each one's
// document and writing it back as compact text, on the same four inputs in one run. Rounds interleave the
// libraries, rotating their order each round, so a noisy neighbour or a frequency change touches all alike.
// Each figure is the median CPU time per operation over the rounds, with [min–max], as MB/s of input and as
// speed relative to norvane (above 1: faster than norvane). Built only when the three libraries are installed.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "inputs.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

template <class T>
void keep(T&& v) {
  asm volatile("" : : "g"(&v) : "memory");
}

struct Input {
  const char* name;
  const std::string* text;
  simdjson::padded_string padded;  // simdjson reads from a padded copy, made once outside the timing
};

// One library's read and write of one input; each returns false when the library rejects the input.
struct Library {
  const char* name;
  std::function<bool(Input&)> read;
  std::function<bool(Input&, std::string&)> write;  // from a document read once beforehand
  std::function<bool(Input&)> prepare_write;
};

struct Docs {
  norvane::json::Value norvane;
  simdjson::dom::parser simd_parser;
  simdjson::dom::element simd;
  rapidjson::Document rapid;
  nlohmann::json nlohmann;
};

std::vector<Library> libraries(Docs& d) {
  std::vector<Library> out;
  out.push_back({"norvane",
                 [](Input& in) {
                   auto v = norvane::json::parse(*in.text);
                   keep(v);
                   return v.ok();
                 },
                 [&d](Input&, std::string& out) {
                   out.clear();
                   norvane::json::append_value(out, d.norvane);
                   return true;
                 },
                 [&d](Input& in) {
                   auto v = norvane::json::parse(*in.text);
                   if (!v.ok()) return false;
                   d.norvane = std::move(*v);
                   return true;
                 }});
  static simdjson::dom::parser reading_parser;  // reused across reads, as simdjson's DOM is meant to be used
  out.push_back({"simdjson",
                 [](Input& in) {
                   simdjson::dom::element e;
                   auto err = reading_parser.parse(in.padded).get(e);
                   keep(e);
                   return err == simdjson::SUCCESS;
                 },
                 [&d](Input&, std::string& out) {
                   out = simdjson::minify(d.simd);
                   return true;
                 },
                 [&d](Input& in) { return d.simd_parser.parse(in.padded).get(d.simd) == simdjson::SUCCESS; }});
  out.push_back({"rapidjson",
                 [](Input& in) {
                   rapidjson::Document doc;
                   doc.Parse(in.text->data(), in.text->size());
                   keep(doc);
                   return !doc.HasParseError();
                 },
                 [&d](Input&, std::string& out) {
                   rapidjson::StringBuffer buffer;
                   rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
                   d.rapid.Accept(writer);
                   out.assign(buffer.GetString(), buffer.GetSize());
                   return true;
                 },
                 [&d](Input& in) {
                   d.rapid.Parse(in.text->data(), in.text->size());
                   return !d.rapid.HasParseError();
                 }});
  out.push_back({"nlohmann",
                 [](Input& in) {
                   auto j = nlohmann::json::parse(*in.text, nullptr, false);
                   keep(j);
                   return !j.is_discarded();
                 },
                 [&d](Input&, std::string& out) {
                   out = d.nlohmann.dump();
                   return true;
                 },
                 [&d](Input& in) {
                   d.nlohmann = nlohmann::json::parse(*in.text, nullptr, false);
                   return !d.nlohmann.is_discarded();
                 }});
  return out;
}

// Runs `op` enough times to fill about `target` seconds of CPU and returns the CPU seconds per operation.
double per_op(const std::function<void()>& op, double target) {
  std::size_t n = 1;
  for (;;) {
    double start = cpu_seconds();
    for (std::size_t i = 0; i < n; ++i) op();
    double spent = cpu_seconds() - start;
    if (spent >= target || n >= (std::size_t{1} << 30)) return spent / static_cast<double>(n);
    n = spent <= 0 ? n * 10 : std::max(n * 2, static_cast<std::size_t>(static_cast<double>(n) * target / spent * 1.1));
  }
}

struct Stats {
  double median, min, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 11;
  double target = 0.02;
  if (argc > 1) rounds = std::max(1, std::atoi(argv[1]));
  if (argc > 2) target = std::atof(argv[2]);

  std::vector<Input> inputs;
  inputs.push_back({"image_1MiB", &bench_inputs::image_request(), simdjson::padded_string(bench_inputs::image_request())});
  inputs.push_back({"multi_turn_4KiB", &bench_inputs::multi_turn_request(), simdjson::padded_string(bench_inputs::multi_turn_request())});
  inputs.push_back({"reply_1KiB", &bench_inputs::reply(), simdjson::padded_string(bench_inputs::reply())});
  inputs.push_back({"chunk_300B", &bench_inputs::stream_chunk(), simdjson::padded_string(bench_inputs::stream_chunk())});

  std::printf("load average at start: %s\n", load_average().c_str());
  std::printf("%d interleaved rounds, about %.0f ms of CPU per library, input and operation in each round\n", rounds,
              target * 1000);
  const char* ops[] = {"read", "write"};
  for (auto& in : inputs) {
    for (int op = 0; op < 2; ++op) {
      Docs docs;
      auto libs = libraries(docs);
      std::vector<std::vector<double>> times(libs.size());
      std::string out;
      bool ok = true;
      for (auto& lib : libs) ok = ok && lib.prepare_write(in) && lib.read(in);
      if (!ok) {
        std::printf("%s: a library rejected the input\n", in.name);
        return 1;
      }
      for (int r = 0; r < rounds; ++r) {
        for (std::size_t k = 0; k < libs.size(); ++k) {
          std::size_t i = (k + static_cast<std::size_t>(r)) % libs.size();
          auto& lib = libs[i];
          if (op == 0) times[i].push_back(per_op([&] { lib.read(in); }, target));
          else times[i].push_back(per_op([&] { lib.write(in, out); }, target));
        }
      }
      std::printf("\n%s %s (%zu bytes)\n", in.name, ops[op], in.text->size());
      std::printf("  %-10s %12s %22s %10s %10s\n", "library", "median", "[min-max]", "MB/s", "vs norvane");
      double base = stats(times[0]).median;
      for (std::size_t i = 0; i < libs.size(); ++i) {
        auto s = stats(times[i]);
        auto fmt_time = [](double t) {
          char b[32];
          if (t < 1e-6) std::snprintf(b, sizeof b, "%.0f ns", t * 1e9);
          else if (t < 1e-3) std::snprintf(b, sizeof b, "%.2f us", t * 1e6);
          else std::snprintf(b, sizeof b, "%.3f ms", t * 1e3);
          return std::string(b);
        };
        std::string range = "[" + fmt_time(s.min) + "-" + fmt_time(s.max) + "]";
        std::printf("  %-10s %12s %22s %10.0f %9.2fx\n", libs[i].name, fmt_time(s.median).c_str(), range.c_str(),
                    static_cast<double>(in.text->size()) / s.median / 1e6, base / s.median);
      }
    }
  }
  std::printf("\nload average at end: %s\n", load_average().c_str());
  return 0;
}
