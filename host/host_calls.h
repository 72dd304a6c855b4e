// The host's system calls as one table of named entries, for a test or the
// fault sweep to stand in front of: each back end sends every call it makes
// on files, names and directories through its entry, and lists the entries
// at the top of its file.  Nothing here ends the program; a call that finds
// no entry of the name returns null or -1 with errno ENOENT.
#pragma once

// An entry's call, whatever its type: each back end says what the type of
// each of its entries is, and a caller casts to it.
using HostCall = void (*)();

// Makes the entry NAME call CALL from now on, or its default again when CALL
// is null; a null NAME puts every entry back to its default.  0, or -1 with
// errno ENOENT when the host has no entry of that name.  Exported by the
// program (C names) so that a library loaded into it can find them.
extern "C" int host_set_call(const char* name, HostCall call);

// What the entry NAME calls now, for a stand-in to hand calls on to; null
// with errno ENOENT when the host has no entry of that name.
extern "C" HostCall host_get_call(const char* name);

// The name of the entry after NAME, or of the first for a null NAME; null
// after the last one, or when the host has no entry of that name.
extern "C" const char* host_next_call(const char* name);
