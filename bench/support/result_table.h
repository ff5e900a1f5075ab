#pragma once
// The closing table of a bench run: one row per figure, beside its reference
// measured in the same run and the target it is held to.

#include <ostream>
#include <string>
#include <vector>

namespace qor_bench {

enum class Verdict { met, missed, none };

struct Row {
    std::string figure;     // what was measured
    std::string measured;   // the library's figure, with its unit
    std::string reference;  // the reference's figure, with its unit
    std::string ratio;      // measured against reference, e.g. "0.97x" or "+0.31 ms"
    std::string target;     // e.g. ">= 0.90x"; "-" when there is none
    Verdict verdict = Verdict::none;
};

class ResultTable {
public:
    void add(Row row) { rows.push_back(std::move(row)); }
    bool empty() const { return rows.empty(); }
    bool any_missed() const;
    // An aligned table under a heading.
    void print(std::ostream& out, const std::string& section) const;
    // Tab-separated rows (section first) appended to a file, for a combined table.
    void append_tsv(const std::string& path, const std::string& section) const;

private:
    std::vector<Row> rows;
};

const char* verdict_text(Verdict verdict);

// Number formatting used in the rows.
std::string fixed(double value, int decimals);
std::string times(double ratio);  // "0.97x"

}  // namespace qor_bench
