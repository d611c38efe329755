/* A fuzz target's corpus: every file of a directory (dot files left out),
   whole, as the inputs it holds. */
#ifndef CALBENCH_FUZZ_CORPUS_H
#define CALBENCH_FUZZ_CORPUS_H

#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <vector>

typedef std::vector<std::vector<uint8_t>> fuzz_corpus_t;

/* False when the directory cannot be read. */
inline bool read_corpus(const std::string &dir, fuzz_corpus_t *corpus)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    while (struct dirent *e = readdir(d))
    {
        if (e->d_name[0] == '.')
            continue;
        FILE *f = fopen((dir + "/" + e->d_name).c_str(), "rb");
        if (f == nullptr)
            continue;
        std::vector<uint8_t> bytes;
        int c;
        while ((c = fgetc(f)) != EOF)
            bytes.push_back((uint8_t) c);
        fclose(f);
        corpus->push_back(bytes);
    }
    closedir(d);
    return true;
}

#endif
