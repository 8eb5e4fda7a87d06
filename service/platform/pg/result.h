// PostgreSQL statement parameters and results, owned in RAII form. Values travel in binary
// format both ways, so texts are bytes (bytea) and integers need no formatting or parsing.
// Used by pg/conn.h and by the store's PostgreSQL backend.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct pg_result;  // libpq's PGresult

namespace tarvex::platform::pg {

// Params
// The bound parameters of one statement, in order ($1, $2, ...). Every value is copied in, so a
// `Params` does not depend on the lifetime of what it was made from. The statement's text names
// each parameter's type with a cast ($1::int8, $2::bytea), which the binary values must match.
class Params {
 public:
  Params& Bytes(std::string_view bytes);  // bytea, binary
  Params& Text(std::string_view text);    // any type, in its text form
  Params& Int8(int64_t v);                // int8, binary
  Params& Int4(int32_t v);                // int4, binary
  Params& Null();                         // SQL NULL of the parameter's type

  int count() const { return static_cast<int>(lengths.size()); }
  // The arrays libpq takes; valid until the next change of this `Params`.
  const char* const* values() const;
  const int* lengthArray() const { return lengths.data(); }
  const int* formatArray() const { return formats.data(); }

 private:
  void add(std::string_view bytes, int format);

  std::string data;          // every value's bytes, one after the other
  std::vector<int> offsets;  // where each value starts in `data`; -1 for NULL
  std::vector<int> lengths;
  std::vector<int> formats;  // 1 binary, 0 text
  mutable std::vector<const char*> pointers;
};

// Result
// One PGresult, freed with it. Empty (no result) when default-made. Column values are read in
// binary format: the caller names the type it asked for.
class Result {
 public:
  Result() = default;
  explicit Result(pg_result* r);

  bool empty() const { return res == nullptr; }
  // True for a command or query that succeeded (no error, no fatal status).
  bool ok() const;
  // The five-character SQLSTATE of an error result; empty when there is none.
  std::string_view sqlState() const;
  // The primary message of an error result, without a trailing line feed.
  std::string message() const;
  // The server's DETAIL of an error result (what explains it, such as "No space left on
  // device"); empty when there is none.
  std::string detail() const;

  int rows() const;
  bool isNull(int row, int col) const;
  std::string_view bytes(int row, int col) const;  // bytea, text: the raw value
  int64_t int8(int row, int col) const;
  int32_t int4(int row, int col) const;
  bool boolean(int row, int col) const;

 private:
  struct Clear {
    void operator()(pg_result* r) const noexcept;
  };
  std::unique_ptr<pg_result, Clear> res;
};

}  // namespace tarvex::platform::pg
