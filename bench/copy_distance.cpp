// How fast the kernel copies between a file's pages and a program's memory,
// by the distance the destination lies past the source within a span of
// 4 KiB, and what that means for a lump that lands 12 bytes into a WAD.
//
//   copy_distance DIR
//
// Makes a 64 MiB file in DIR (removed at the end), reads it once to bring it
// into the page cache, then prints two tables: reads of 1 MiB into memory
// placed at each distance past the file's bytes, and writes of 1 MiB from
// page-aligned memory to file offsets at each distance; then a copy of the
// file to 12 bytes into another, read and written 1 MiB at a time through
// memory placed three ways: for the read, for the write, and as lumpforge
// places it (both clear of the slow distances).  Best of five runs each.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t CHUNK = size_t{1} << 20;
constexpr size_t FILE_SIZE = 64 * CHUNK;
constexpr int RUNS = 5;
constexpr long long SPAN = 4096;

void check(bool ok, const char* what) {
    if (!ok) {
        perror(what);
        exit(1);
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best of RUNS of BODY, in seconds; OUTPUT (when given) is emptied before
// each, outside the clock.
template <typename Body>
double best(Body body, int output = -1) {
    double best_time = 1e9;
    for (int run = 0; run < RUNS; ++run) {
        check(output < 0 || ftruncate(output, 0) == 0, "ftruncate");
        auto start = std::chrono::steady_clock::now();
        body();
        double t = seconds_since(start);
        if (t < best_time) best_time = t;
    }
    return best_time;
}


}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: copy_distance DIR\n");
        return 2;
    }
    const std::string source_path = std::string(argv[1]) + "/distance-source.bin";
    const std::string output_path = std::string(argv[1]) + "/distance-output.bin";
    char* memory = static_cast<char*>(aligned_alloc(SPAN, CHUNK + 2 * SPAN));
    check(memory != nullptr, "aligned_alloc");
    memset(memory, 0x5a, CHUNK + 2 * SPAN);
    int source = open(source_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    int output = open(output_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    check(source >= 0 && output >= 0, "open");
    for (size_t at = 0; at < FILE_SIZE; at += CHUNK) check(pwrite(source, memory, CHUNK, static_cast<off_t>(at)) == static_cast<ssize_t>(CHUNK), "pwrite");
    for (size_t at = 0; at < FILE_SIZE; at += CHUNK) check(pread(source, memory, CHUNK, static_cast<off_t>(at)) == static_cast<ssize_t>(CHUNK), "pread");

    const long long distances[] = {0, 1, 8, 12, 16, 24, 31, 32, 44, 64, 128, 2048, 4064, 4084, 4095};
    printf("the kernel's copy by distance (destination past source, within 4 KiB), 1 MiB at a time, GB/s\n");
    printf("%8s  %12s  %12s\n", "distance", "file->memory", "memory->file");
    for (long long d : distances) {
        double read = best([&] {
            for (size_t at = 0; at < FILE_SIZE; at += CHUNK) (void)!pread(source, memory + d, CHUNK, static_cast<off_t>(at));
        });
        double write = best([&] {
            for (size_t at = 0; at < FILE_SIZE; at += CHUNK) (void)!pwrite(output, memory, CHUNK, static_cast<off_t>(at) + d);
        }, output);
        printf("%8lld  %12.2f  %12.2f%s\n", d, FILE_SIZE / read / 1e9, FILE_SIZE / write / 1e9,
               d >= 1 && d <= 31 ? "   <- slow case" : "");
    }

    // The file copied to 12 bytes into the output, through memory placed so
    // that the read lies DISTANCE bytes past the source's bytes; the write
    // then lies 12 - DISTANCE past its memory.
    const long long lump_offset = 12;
    printf("\na 64 MiB lump copied to offset %lld of a WAD through memory, ms (best of %d)\n", lump_offset, RUNS);
    printf("%-36s  %8s  %8s  %8s\n", "placement", "read at", "write at", "ms");
    struct Placement {
        const char* what;
        long long read_distance;
    } placements[] = {
        {"memory on the file's page offsets", 0},
        {"memory on the output's page offsets", lump_offset},
        {"lumpforge's: both clear of 1 to 31", lump_offset + 32},
    };
    for (const Placement& p : placements) {
        double t = best([&] {
            for (size_t at = 0; at < FILE_SIZE; at += CHUNK) {
                (void)!pread(source, memory + p.read_distance, CHUNK, static_cast<off_t>(at));
                (void)!pwrite(output, memory + p.read_distance, CHUNK, static_cast<off_t>(at) + lump_offset);
            }
        }, output);
        long long write_distance = ((lump_offset - p.read_distance) % SPAN + SPAN) % SPAN;
        printf("%-36s  %8lld  %8lld  %8.1f\n", p.what, p.read_distance, write_distance, t * 1e3);
    }
    close(source);
    close(output);
    unlink(source_path.c_str());
    unlink(output_path.c_str());
    free(memory);
    return 0;
}
