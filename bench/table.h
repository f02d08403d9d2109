// The one table both benchmark programs print into, so that bench.sh shows
// their rows as one.
#pragma once

#include <cstdio>
#include <string>

inline void table_row(const std::string &part, const std::string &measure, const std::string &value,
                      const std::string &unit)
{
    std::printf("%-12s %-44s %12s  %s\n", part.c_str(), measure.c_str(), value.c_str(), unit.c_str());
}

inline void table_header()
{
    table_row("part", "measure", "value", "unit");
    table_row("----", "-------", "-----", "----");
}
