// The build checks: what engines crash on or misread in a finished WAD,
// found when it is built.  Each finding is one warning on standard output
// in the program's usual form, naming the entry, its index and what an
// engine does with it.  Files are read through mylib, whose failures end
// the run.
#pragma once

// Checks the WAD at PATH: its maps, marker layouts, names, entry count,
// textures and animations; the patches its textures use and the frames
// of the engine's animations are looked for in the IWAD at IWAD too, when
// one is given (else null).  Returns the number of warnings printed.
int check_wad(const char* path, const char* iwad);
