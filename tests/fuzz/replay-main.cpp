/* Runs a fuzz target over every file of its corpus directories, without the
   fuzzing engine, so the corpus also runs as a plain test. */
#include <cstdint>
#include <cstdio>

#include "tests/fuzz/corpus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    int files = 0;
    for (int a = 1; a < argc; a++)
    {
        fuzz_corpus_t corpus;
        if (!read_corpus(argv[a], &corpus))
        {
            fprintf(stderr, "cannot read %s\n", argv[a]);
            return 1;
        }
        for (const std::vector<uint8_t> &input : corpus)
            LLVMFuzzerTestOneInput(input.data(), input.size());
        files += (int) corpus.size();
    }
    printf("%d inputs replayed\n", files);
    return files > 0 ? 0 : 1;
}
