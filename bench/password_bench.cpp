// Cost of one password check: the raw Argon2id derivation that every
// registration and every sign-in of a known name pays, and the full
// verifyPassword around it (parsing, allocation, comparison).
//
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCORKBOARD_BENCH=ON
//   cmake --build build-bench --target password_bench
//   build-bench/bench/password_bench --benchmark_repetitions=15
//       --benchmark_report_aggregates_only=true   (one command line)

#include <argon2.h>
#include <benchmark/benchmark.h>

#include <string>

#include "api/password.h"

namespace {

using corkboard::api::passwordParams;

void BM_Argon2idRaw(benchmark::State& state) {
  const std::string password = "correct horse battery staple";
  const std::string salt = "0123456789abcdef";
  std::string key(passwordParams.KeyLength, '\0');
  for (auto _ : state) {
    const int rc = argon2id_hash_raw(passwordParams.Iterations, passwordParams.Memory,
                                     passwordParams.Parallelism, password.data(), password.size(),
                                     salt.data(), salt.size(), key.data(), key.size());
    if (rc != ARGON2_OK) state.SkipWithError(argon2_error_message(rc));
    benchmark::DoNotOptimize(key.data());
  }
}
BENCHMARK(BM_Argon2idRaw)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_VerifyPassword(benchmark::State& state) {
  const std::string hash =
      corkboard::api::hashPassword("correct horse battery staple", passwordParams).value();
  for (auto _ : state) {
    auto match = corkboard::api::verifyPassword("correct horse battery staple", hash);
    if (!match || !*match) state.SkipWithError("no match");
  }
}
BENCHMARK(BM_VerifyPassword)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
