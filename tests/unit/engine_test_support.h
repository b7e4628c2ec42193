// Shared by the engine tests: a private temporary folder for the log, and
// pages with chosen protections registered as FL's engine.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/log.h"
#include "devhost/engine/module_registry.h"
#include "platform/memory.h"

constexpr size_t TEST_PAGE = 4096;

// Points TMPDIR at a folder beside this test program, private to its build.
inline void use_private_temp_folder() {
    static std::string dir = [] {
        char self[4096];
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("/tmp/x");
        path = path.substr(0, path.find_last_of('/')) + "/engine-test-tmp";
        ::mkdir(path.c_str(), 0700);
        return path;
    }();
    ::setenv("TMPDIR", dir.c_str(), 1);
}

inline uint64_t log_mark() {
    uint64_t mark = 0;
    log_lines_since(mark);
    return mark;
}

// Lines logged since the mark that contain `text`.
inline std::vector<std::string> logged_since(uint64_t mark, const std::string& text) {
    std::vector<std::string> hits;
    for (const std::string& line : log_lines_since(mark))
        if (line.find(text) != std::string::npos) hits.push_back(line);
    return hits;
}

// Pages mapped with one protection each (PROT_*), registered as FL's engine.
struct SyntheticEngine {
    uint8_t* base = nullptr;
    size_t size = 0;

    explicit SyntheticEngine(const std::vector<int>& protections) {
        size = protections.size() * TEST_PAGE;
        // One inaccessible page after the image, so that a read past its end
        // always meets no memory (not whatever the system mapped next).
        base = static_cast<uint8_t*>(
            ::mmap(nullptr, size + TEST_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ::mprotect(base + size, TEST_PAGE, PROT_NONE);
        this->protections = protections;
        HostModule m;
        m.name = "FLEngine_x64.dll";
        m.path = "/synthetic/FLEngine_x64.dll";
        m.base = reinterpret_cast<uintptr_t>(base);
        m.size = size;
        register_host_module(m);
    }
    ~SyntheticEngine() {
        unregister_host_module("FLEngine_x64.dll");
        ::munmap(base, size + TEST_PAGE);
        refresh_memory_regions();
    }
    uint8_t* page(size_t i) { return base + i * TEST_PAGE; }
    uintptr_t at(size_t offset) { return reinterpret_cast<uintptr_t>(base + offset); }
    // Gives every page its protection; write the content first.
    void protect() {
        for (size_t i = 0; i < protections.size(); ++i) ::mprotect(page(i), TEST_PAGE, protections[i]);
        refresh_memory_regions();
    }

    std::vector<int> protections;
};
