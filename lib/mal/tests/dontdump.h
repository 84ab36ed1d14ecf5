/* Test helper: whether an address lies in a mapping that core dumps leave
** out (the "dd" flag of its /proc/self/smaps entry). */
#ifndef CORVANE_MAL_TESTS_DONTDUMP_H
#define CORVANE_MAL_TESTS_DONTDUMP_H

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

inline bool inDontDumpMemory(const void *p)
{
    auto address = reinterpret_cast<uintptr_t>(p);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long long start = 0, end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &start, &end) == 2 && line.find(':') > line.find(' ')) {
            inside = address >= start && address < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            std::istringstream flags(line.substr(8));
            std::string flag;
            while (flags >> flag)
                if (flag == "dd")
                    return true;
            return false;
        }
    }
    return false;
}

#endif
