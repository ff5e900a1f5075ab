#include "support/result_table.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iomanip>

namespace qor_bench {

const char* verdict_text(Verdict verdict) {
    switch (verdict) {
    case Verdict::met: return "met";
    case Verdict::missed: return "MISSED";
    case Verdict::none: return "-";
    }
    return "-";
}

std::string fixed(double value, int decimals) {
    char text[64];
    // Text beyond 63 characters is cut off; fixed(0.966, 2) gives "0.97".
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string times(double ratio) { return fixed(ratio, 2) + "x"; }

bool ResultTable::any_missed() const {
    return std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.verdict == Verdict::missed; });
}

namespace {

// The order here must match the heading in print.
std::array<std::string, 6> cells_of(const Row& row) {
    return {row.figure, row.measured, row.reference, row.ratio, row.target, verdict_text(row.verdict)};
}

}  // namespace

void ResultTable::print(std::ostream& out, const std::string& section) const {
    const std::array<std::string, 6> heading = {"figure", "library", "reference", "ratio", "target", "verdict"};
    std::array<std::size_t, 6> width{};
    // A first pass finds the widest cell of each column, heading included, before anything is
    // written.
    for (std::size_t i = 0; i < width.size(); ++i) width[i] = heading[i].size();
    for (const Row& row : rows) {
        const auto cells = cells_of(row);
        for (std::size_t i = 0; i < width.size(); ++i) width[i] = std::max(width[i], cells[i].size());
    }
    auto line = [&](const std::array<std::string, 6>& cells) {
        for (std::size_t i = 0; i < cells.size(); ++i) {
            // setw holds for one output only, so it is set per cell; where the widest cell has 9
            // characters, cells are padded to 11.
            out << std::left << std::setw(static_cast<int>(width[i]) + 2) << cells[i];
        }
        out << '\n';
    };
    out << "\n== " << section << " ==\n";
    line(heading);
    for (const Row& row : rows) line(cells_of(row));
    out.flush();
}

// Each line has seven fields, the section and the six cells, and no heading is written, so
// appended runs stay uniform.
void ResultTable::append_tsv(const std::string& path, const std::string& section) const {
    std::ofstream out(path, std::ios::app);
    for (const Row& row : rows) {
        out << section;
        for (const std::string& cell : cells_of(row)) out << '\t' << cell;
        out << '\n';
    }
}

}  // namespace qor_bench
