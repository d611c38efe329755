/* Speed of every bench's receive path: frame assembly and reply decoding
   as the fuzz targets drive them, each target over its whole seed corpus
   (real frames, damaged ones and noise). Each target's entry point is
   compiled here under its own name. The engines print progress on
   standard output, so the results go to standard error.
   Run: build/bench/bench_receive_paths. */
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/fuzz/corpus.h"

#define RECEIVE_PATHS(X)                                                                                              \
    X(kaipu_reply, "kaipu-reply")                                                                                     \
    X(star_reply, "star-reply")                                                                                       \
    X(by2463m_reply, "by2463m-reply")                                                                                 \
    X(ptc8320m_line, "ptc8320m-line")                                                                                 \
    X(mixed_lines, "mixed-lines")                                                                                     \
    X(pts_reply, "pts-reply")

#define DECLARE(id, name) extern "C" int fuzz_##id(const uint8_t *data, size_t size);
RECEIVE_PATHS(DECLARE)

namespace
{
fuzz_corpus_t corpus_of(const std::string &target)
{
    fuzz_corpus_t corpus;
    read_corpus(CALBENCH_FUZZ_DIR "/corpus-" + target, &corpus);
    return corpus;
}

void run_corpus(benchmark::State &state, int (*path)(const uint8_t *, size_t), const fuzz_corpus_t &corpus)
{
    int64_t bytes = 0;
    for (const std::vector<uint8_t> &input : corpus)
        bytes += (int64_t) input.size();
    for (auto _ : state)
        for (const std::vector<uint8_t> &input : corpus)
            benchmark::DoNotOptimize(path(input.data(), input.size()));
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["inputs"] = (double) corpus.size();
}
}

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
#define REGISTER(id, name)                                                                                            \
    benchmark::RegisterBenchmark(name, run_corpus, fuzz_##id, corpus_of(name));
    RECEIVE_PATHS(REGISTER)
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}
