/* Runs a fuzz target over every file of its corpus directories, without the
   fuzzing engine, so the corpus also runs as a plain test. */
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv)
{
    int files = 0;
    for (int a = 1; a < argc; a++)
    {
        DIR *d = opendir(argv[a]);
        if (d == nullptr)
        {
            fprintf(stderr, "cannot read %s\n", argv[a]);
            return 1;
        }
        while (struct dirent *e = readdir(d))
        {
            if (e->d_name[0] == '.')
                continue;
            std::string path = std::string(argv[a]) + "/" + e->d_name;
            FILE *f = fopen(path.c_str(), "rb");
            if (f == nullptr)
                continue;
            std::vector<uint8_t> bytes;
            int c;
            while ((c = fgetc(f)) != EOF)
                bytes.push_back((uint8_t) c);
            fclose(f);
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            files++;
        }
        closedir(d);
    }
    printf("%d inputs replayed\n", files);
    return files > 0 ? 0 : 1;
}
