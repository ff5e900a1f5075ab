#pragma once
// Reading one member of a request that is a JSON object: just enough of JSON
// to walk the object's top-level members and skip their values.

#include <string>

namespace qor_sim {

enum class MemberKind { number, string };

// The first top-level member called `name` whose value is of `kind`, as
// written in the request (a string with its quotes and escapes), when the
// whole request is one JSON object. Members of nested objects do not count.
bool find_member(const std::string& request, const std::string& name, MemberKind kind, std::string& raw);

// The request's "reference" string member, quotes included ("\"S-17\""): a
// terminal echoes it in its reply so that the till can tell its replies apart.
bool find_reference(const std::string& request, std::string& reference);

}  // namespace qor_sim
