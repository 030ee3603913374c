// Normalize throughput against nlohmann parse + dump of the same bytes, with
// heap allocations per call counted by a replaced global operator new.
//   canonical_bench [benchmark flags]
//   canonical_bench --write-documents DIR   (template.json, nested.json for compare.sh)

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bench/canonical/documents.h"
#include "internal/canonical/canonical.h"

namespace {
// Times two routes from the same JSON bytes to sorted, compact text, and reports heap allocations
// per iteration beside the throughput. The replaced operator new bumps one process-wide counter;
// each benchmark reads it before its loop and hands the starting value to reportAllocations
// afterwards. Before registering anything, main builds both documents and refuses to run unless
// the two routes give identical bytes, so the timings compare equal work.
std::atomic<size_t> allocations{0};
}  // namespace

void* operator new(size_t n) {
  // Relaxed order is enough, since the counter guards no other data and only its total matters.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so a request for zero bytes
  // becomes one.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// GCC sees free() meet a pointer from operator new; here new is malloc.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using korvane::canonical::Normalize;

void reportAllocations(benchmark::State& state, size_t before) {
  // kAvgIterations divides the difference by the iteration count: 3000 allocations over 1000
  // iterations show as 3.
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

void normalizeBench(benchmark::State& state, const std::string* doc) {
  const size_t before = allocations.load();
  for (auto _ : state) {
    auto out = Normalize(*doc);
    // Leaving the loop here also keeps the data() call below from touching a failed result.
    if (!out.ok()) {
      state.SkipWithError(out.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(out->data());
  }
  reportAllocations(state, before);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc->size()));
}

void nlohmannBench(benchmark::State& state, const std::string* doc) {
  const size_t before = allocations.load();
  // The parsed tree and the output string are both destroyed inside the loop, so freeing them is
  // part of the measured time.
  for (auto _ : state) {
    // nlohmann::json keeps members in a std::map, so dump() sorts them too.
    std::string out = nlohmann::json::parse(*doc).dump();
    benchmark::DoNotOptimize(out.data());
  }
  reportAllocations(state, before);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc->size()));
}

bool writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string template_doc = korvane::bench::TemplateDocument();
  const std::string nested_doc = korvane::bench::NestedDocument();

  // Handled before the comparison and the benchmark setup, so this mode writes the two files and
  // exits without measuring.
  if (argc == 3 && std::string_view(argv[1]) == "--write-documents") {
    const std::string dir = argv[2];
    if (!writeFile(dir + "/template.json", template_doc) ||
        !writeFile(dir + "/nested.json", nested_doc)) {
      std::fprintf(stderr, "canonical_bench: cannot write into %s\n", dir.c_str());
      return 1;
    }
    return 0;
  }

  // Both sides must do the same work: same output bytes.
  for (const std::string* doc : {&template_doc, &nested_doc}) {
    auto mine = Normalize(*doc);
    if (!mine.ok() || *mine != nlohmann::json::parse(*doc).dump()) {
      std::fprintf(stderr, "canonical_bench: Normalize and nlohmann disagree on a document\n");
      return 1;
    }
  }

  std::fprintf(stderr, "documents: template %zu bytes, nested %zu bytes\n", template_doc.size(),
               nested_doc.size());
  // The benchmarks keep pointers to main's own strings, which must stay alive and unchanged until
  // RunSpecifiedBenchmarks returns.
  benchmark::RegisterBenchmark("Normalize/template64k", normalizeBench, &template_doc);
  benchmark::RegisterBenchmark("NlohmannParseDump/template64k", nlohmannBench, &template_doc);
  benchmark::RegisterBenchmark("Normalize/nested1m", normalizeBench, &nested_doc);
  benchmark::RegisterBenchmark("NlohmannParseDump/nested1m", nlohmannBench, &nested_doc);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
