/*
 * pe_load_config: points a linked PE image's load-configuration directory
 * entry at its _load_config_used structure and recomputes the image's
 * checksum. Built for the build host and run after every link of TAMBRO.dll
 * with mingw-w64, whose GNU ld links the structure but leaves the entry
 * empty.
 *
 *   pe_load_config IMAGE
 *
 * The structure is found by its symbol in IMAGE's COFF symbol table, so the
 * image is given before it is stripped. The directory size is the
 * structure's own first field. IMAGE is rewritten in place: a temporary file
 * renamed over it. Exits 0 when done, 1 with a message on standard error for
 * anything it cannot read or use, 2 on a wrong command line.
 */
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int loadConfigEntry = 10;

/* The whole file; throws when it cannot be read. */
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return bytes;
}

/* Little-endian fields at a file offset, bounds-checked. */
std::uint32_t read(const Bytes& file, std::size_t at, int width) {
    if (at > file.size() || file.size() - at < static_cast<std::size_t>(width))
        throw std::runtime_error("truncated image: a field at offset " + std::to_string(at));
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | file[at + i];
    return value;
}

/* Writes a little-endian 32-bit field at a file offset already read. */
void write32(Bytes& file, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

struct Section {
    std::uint32_t virtualAddress;
    std::uint32_t rawSize;
    std::uint32_t rawOffset;
};

/* The headers this tool reads and writes, as file offsets and values. */
struct Image {
    bool pe32; /* else PE32+ */
    std::size_t checksumAt;
    std::size_t directoriesAt;
    std::uint32_t directoryCount;
    std::uint32_t symbolTableAt;
    std::uint32_t symbolCount;
    std::vector<Section> sections;
};

/* Reads the PE headers; throws on anything that is not a PE32 or PE32+ image. */
Image parseImage(const Bytes& file) {
    if (read(file, 0, 2) != 0x5a4d) throw std::runtime_error("no MZ header");
    const std::size_t pe = read(file, 0x3c, 4);
    if (read(file, pe, 4) != 0x4550) throw std::runtime_error("no PE signature");
    const std::size_t coff = pe + 4;
    const std::uint32_t sectionCount = read(file, coff + 2, 2);
    const std::size_t optional = coff + 20;
    const std::uint32_t optionalSize = read(file, coff + 16, 2);
    const std::uint32_t magic = read(file, optional, 2);
    if (magic != 0x10b && magic != 0x20b) throw std::runtime_error("not a PE32 or PE32+ image");
    const std::size_t directoryOffset = magic == 0x10b ? 96 : 112;

    Image image{};
    image.pe32 = magic == 0x10b;
    image.checksumAt = optional + 64;
    image.directoryCount = read(file, optional + directoryOffset - 4, 4);
    image.directoriesAt = optional + directoryOffset;
    if (image.directoryCount <= loadConfigEntry ||
        directoryOffset + 8 * (loadConfigEntry + 1) > optionalSize)
        throw std::runtime_error("the optional header has no load-configuration entry");
    image.symbolTableAt = read(file, coff + 8, 4);
    image.symbolCount = read(file, coff + 12, 4);
    for (std::uint32_t i = 0; i < sectionCount; ++i) {
        const std::size_t at = optional + optionalSize + 40 * i;
        image.sections.push_back(
            Section{read(file, at + 12, 4), read(file, at + 16, 4), read(file, at + 20, 4)});
    }
    return image;
}

/* The RVA of the named symbol; throws when there is no symbol table or no
 * such symbol in a section. */
std::uint32_t symbolRva(const Bytes& file, const Image& image, const std::string& wanted) {
    if (image.symbolTableAt == 0 || image.symbolCount == 0)
        throw std::runtime_error("no COFF symbol table (a stripped image?)");
    const std::size_t strings = image.symbolTableAt + 18ull * image.symbolCount;
    for (std::uint32_t i = 0; i < image.symbolCount;) {
        const std::size_t at = image.symbolTableAt + 18ull * i;
        i += 1 + read(file, at + 17, 1); /* and the symbol's auxiliary records */
        std::string name;
        if (read(file, at, 4) == 0) {
            for (std::size_t c = strings + read(file, at + 4, 4); read(file, c, 1) != 0; ++c)
                name += static_cast<char>(file[c]);
        } else {
            read(file, at, 8);
            name.assign(reinterpret_cast<const char*>(&file[at]),
                        strnlen(reinterpret_cast<const char*>(&file[at]), 8));
        }
        if (name != wanted) continue;
        const auto section = static_cast<std::int16_t>(read(file, at + 12, 2));
        if (section < 1 || static_cast<std::size_t>(section) > image.sections.size())
            throw std::runtime_error(wanted + " is not defined in a section");
        return image.sections[section - 1].virtualAddress + read(file, at + 8, 4);
    }
    throw std::runtime_error("no symbol " + wanted);
}

/* The file offset of an RVA inside a section's raw data; throws when none holds it. */
std::size_t fileOffset(const Image& image, std::uint32_t rva) {
    for (const Section& section : image.sections) {
        if (rva >= section.virtualAddress && rva - section.virtualAddress < section.rawSize)
            return section.rawOffset + (rva - section.virtualAddress);
    }
    throw std::runtime_error("RVA " + std::to_string(rva) + " is in no section's data");
}

/* The PE checksum: the file's 16-bit words, the checksum field taken as zero,
 * summed with the carries folded back in, plus the file's length. */
std::uint32_t checksum(const Bytes& file, std::size_t checksumAt) {
    std::uint64_t sum = 0;
    for (std::size_t at = 0; at < file.size(); at += 2) {
        if (at == checksumAt || at == checksumAt + 2) continue;
        sum += file[at] | (at + 1 < file.size() ? file[at + 1] << 8 : 0);
        sum = (sum & 0xffff) + (sum >> 16);
    }
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint32_t>(sum + file.size());
}

/* Writes the file under a temporary name and renames it over `path`. */
void replaceFile(const std::string& path, const Bytes& bytes) {
    const std::string temporary = path + ".load-config";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        out.close();
        if (!out) {
            std::remove(temporary.c_str());
            throw std::runtime_error("cannot write " + temporary);
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        throw std::runtime_error("cannot rename " + temporary + " to " + path);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pe_load_config IMAGE\n");
        return 2;
    }
    const std::string path = argv[1];
    try {
        Bytes file = readFile(path);
        const Image image = parseImage(file);
        /* The C name _load_config_used, with x86's leading underscore on PE32. */
        const std::string name = image.pe32 ? "__load_config_used" : "_load_config_used";
        const std::uint32_t rva = symbolRva(file, image, name);
        const std::uint32_t size = read(file, fileOffset(image, rva), 4);
        if (size < 0x40 || fileOffset(image, rva + size - 1) != fileOffset(image, rva) + size - 1)
            throw std::runtime_error("the load configuration's size field (" +
                                     std::to_string(size) + ") does not fit its section");
        const std::size_t entry = image.directoriesAt + 8 * loadConfigEntry;
        write32(file, entry, rva);
        write32(file, entry + 4, size);
        write32(file, image.checksumAt, checksum(file, image.checksumAt));
        replaceFile(path, file);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pe_load_config: %s: %s\n", path.c_str(), error.what());
        return 1;
    }
}
