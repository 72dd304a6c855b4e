// Lumps stored once (--share), for the builder (wad/wad.cpp): an entry whose
// data equal an earlier entry's byte for byte takes that entry's offset in
// place of a copy.  Reads go through mylib, whose failures end the run.
#pragma once

#include <cstdint>

#include "wad/wad.h"

// The lumps written so far, by size and a sample of their bytes.
struct ShareTable;

ShareTable* share_create();
void share_free(ShareTable* table);  // null is ignored

// The offset in OUTPUT of an earlier lump whose bytes equal ENTRY's range of
// SOURCE, compared byte for byte, or -1 for none (also where OUTPUT cannot
// be read back, or the range runs past the source's end: its copy then
// reports that).  SOURCE is left where it was.  *KEY receives what
// share_note files the lump under: 0, which files nothing, for such a range.
long long share_find(ShareTable* table, TrackedFile* output, TrackedFile* source, const WadDirEntry& entry,
                     uint64_t* key);

// Files the lump of SIZE bytes just copied to OFFSET under KEY.
void share_note(ShareTable* table, uint64_t key, int32_t size, int32_t offset);
