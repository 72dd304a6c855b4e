/* Peak of the heap a program holds, loaded with LD_PRELOAD.
 *
 *   LD_PRELOAD=heap_peak.so HEAP_PEAK_FILE=F program ...
 *
 * Counts the usable size of every block malloc, calloc, realloc and the
 * aligned allocators hand out, less what is freed, and writes the highest
 * total, in bytes, to F when the program exits.  Unlike the resident set,
 * this leaves out the program's and the C library's code, whose pages come
 * and go with the paths a run takes, so it shows what grows with the work.
 * The program is single-threaded; so is this count.
 */
#define _GNU_SOURCE
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

static size_t live, peak;

static void* counted(void* block) {
    if (block != NULL) {
        live += malloc_usable_size(block);
        if (live > peak) peak = live;
    }
    return block;
}

static void uncount(void* block) {
    if (block != NULL) live -= malloc_usable_size(block);
}

void* malloc(size_t n) { return counted(__libc_malloc(n)); }
void* calloc(size_t count, size_t size) { return counted(__libc_calloc(count, size)); }
void free(void* block) {
    uncount(block);
    __libc_free(block);
}
void* realloc(void* block, size_t n) {
    size_t before = block != NULL ? malloc_usable_size(block) : 0;
    void* moved = __libc_realloc(block, n);
    if (moved == NULL && n != 0) return NULL; /* the old block stands */
    live -= before;
    return moved != NULL ? counted(moved) : NULL;
}
void* memalign(size_t alignment, size_t n) { return counted(__libc_memalign(alignment, n)); }
void* aligned_alloc(size_t alignment, size_t n) { return counted(__libc_memalign(alignment, n)); }
int posix_memalign(void** block, size_t alignment, size_t n) {
    void* got = __libc_memalign(alignment, n);
    if (got == NULL) return 12; /* ENOMEM */
    *block = counted(got);
    return 0;
}

__attribute__((destructor)) static void report_peak(void) {
    const char* path = getenv("HEAP_PEAK_FILE");
    if (path == NULL) return;
    FILE* out = fopen(path, "w");
    if (out == NULL) return;
    fprintf(out, "%zu\n", peak);
    fclose(out);
}
