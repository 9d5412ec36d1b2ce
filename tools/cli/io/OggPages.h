#pragma once

#include <cstdint>

namespace cli
{
/** Gives every page of the Ogg stream in the file `fd` the serial number `serial` and its checksum again.
    libsndfile numbers the stream it writes from the clock, so the same audio and settings would give other
    bytes on every run; with a serial of the tool's own they give the same bytes. Reads and rewrites by
    offset (the descriptor's position is left alone). False, with the file possibly part done, when it cannot
    be read or written back or is not a sequence of whole Ogg pages. */
bool restampOggSerial (int fd, std::uint32_t serial);
}   // namespace cli
