#include "tools/cli/io/OggPages.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace cli
{
namespace
{
// A page: "OggS", version, flags, granule position (8), serial (4, little-endian), sequence (4), checksum (4),
// the number of segments, then a byte of length per segment and the segments themselves.
constexpr size_t kFixedHeader = 27, kSerialAt = 14, kChecksumAt = 22, kSegmentsAt = 26;

/** The checksum Ogg pages carry: CRC-32 with the polynomial 0x04c11db7, not reflected, from 0, no final xor. */
std::uint32_t oggChecksum (const unsigned char* bytes, size_t count, std::uint32_t crc)
{
    static const auto table = []
    {
        std::array<std::uint32_t, 256> t {};
        for (std::uint32_t i = 0; i < 256; ++i)
        {
            std::uint32_t r = i << 24;
            for (int k = 0; k < 8; ++k)
                r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04c11db7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    for (size_t i = 0; i < count; ++i)
        crc = (crc << 8) ^ table[((crc >> 24) ^ bytes[i]) & 0xffu];
    return crc;
}

void putLittleEndian (unsigned char* at, std::uint32_t value)
{
    for (int k = 0; k < 4; ++k)
        at[k] = (unsigned char) (value >> (8 * k));
}

/** Reads (pread) or writes (pwrite) exactly `count` bytes at `offset`; false at the end of the file or on an
    error. */
template <typename Transfer, typename Bytes>
bool allAt (Transfer transfer, int fd, Bytes* bytes, size_t count, off_t offset)
{
    size_t done = 0;
    while (done < count)
    {
        const auto n = transfer (fd, bytes + done, count - done, offset + (off_t) done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += (size_t) n;
    }
    return true;
}

bool readAt (int fd, unsigned char* into, size_t count, off_t offset)
{
    return allAt (::pread, fd, into, count, offset);
}

bool writeAt (int fd, const unsigned char* from, size_t count, off_t offset)
{
    return allAt (::pwrite, fd, from, count, offset);
}
}   // namespace

bool restampOggSerial (int fd, std::uint32_t serial)
{
    std::vector<unsigned char> header, body;
    off_t at = 0;
    for (;;)
    {
        header.resize (kFixedHeader);
        const auto n = ::pread (fd, header.data(), kFixedHeader, at);
        if (n == 0)
            return at > 0;   // the end, after at least one page
        if (n != (ssize_t) kFixedHeader || std::memcmp (header.data(), "OggS", 4) != 0)
            return false;
        const size_t segments = header[kSegmentsAt];
        header.resize (kFixedHeader + segments);
        if (! readAt (fd, header.data() + kFixedHeader, segments, at + (off_t) kFixedHeader))
            return false;
        size_t bodyBytes = 0;
        for (size_t s = 0; s < segments; ++s)
            bodyBytes += header[kFixedHeader + s];
        body.resize (bodyBytes);
        if (bodyBytes > 0 && ! readAt (fd, body.data(), bodyBytes, at + (off_t) header.size()))
            return false;
        putLittleEndian (header.data() + kSerialAt, serial);
        putLittleEndian (header.data() + kChecksumAt, 0);
        const auto crc = oggChecksum (body.data(), body.size(), oggChecksum (header.data(), header.size(), 0));
        putLittleEndian (header.data() + kChecksumAt, crc);
        if (! writeAt (fd, header.data(), header.size(), at))
            return false;
        at += (off_t) (header.size() + bodyBytes);
    }
}
}   // namespace cli
