#pragma once
// Writing a file's bytes whole, and replacing a small file so that a crash leaves its old
// bytes or its new ones, never a part.
#include <cstddef>
#include <string>

#include "platform/base/YjError.h"

class CFileInterface;

// Every byte or an error: a write that moves part of the bytes without an error is taken up
// where it stopped; one that moves none fails (EIO).
CYjError WriteAll(CFileInterface& file, void const* bytes, size_t length);

// The file holds exactly the bytes, durably, or is left as it was: they are written beside
// it under a temporary name, flushed, renamed over it, and the folder is flushed.
CYjError ReplaceFileDurably(std::string const& path, void const* bytes, size_t length, int mode);
