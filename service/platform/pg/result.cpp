/*
 * Builds the parallel arrays libpq takes as statement parameters and reads columns and errors out
 * of a PGresult. Each adder appends one entry to offsets, lengths and formats, so an index means
 * the same parameter in all three; pointers are made from the offsets only on request. Status,
 * error and row count accessors accept an empty result, while the column readers hand the pointer
 * straight to libpq and need a result.
 */
#include "platform/pg/result.h"

#include <libpq-fe.h>

#include <cstring>

namespace tarvex::platform::pg {
namespace {

// Most significant byte first: 01 02 gives 258, and an empty view gives 0.
uint64_t readBigEndian(std::string_view b) {
  uint64_t v = 0;
  for (unsigned char c : b) v = v << 8 | c;
  return v;
}

void appendBigEndian(std::string& out, uint64_t v, int size) {
  for (int shift = 8 * (size - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((v >> shift) & 0xff));
  }
}

}  // namespace

void Params::add(std::string_view bytes, int format) {
  // An offset stays right when a later append moves `data`; a pointer would not.
  offsets.push_back(static_cast<int>(data.size()));
  data.append(bytes);
  lengths.push_back(static_cast<int>(bytes.size()));
  formats.push_back(format);
}

Params& Params::Bytes(std::string_view bytes) {
  add(bytes, 1);
  return *this;
}

Params& Params::Text(std::string_view text) {
  // A text parameter is read up to its first NUL, so keep the terminator beside it.
  add(text, 0);
  data.push_back('\0');
  return *this;
}

Params& Params::Int8(int64_t v) {
  offsets.push_back(static_cast<int>(data.size()));
  appendBigEndian(data, static_cast<uint64_t>(v), 8);
  lengths.push_back(8);
  formats.push_back(1);
  return *this;
}

Params& Params::Int4(int32_t v) {
  offsets.push_back(static_cast<int>(data.size()));
  appendBigEndian(data, static_cast<uint32_t>(v), 4);
  lengths.push_back(4);
  formats.push_back(1);
  return *this;
}

Params& Params::Null() {
  // The -1 becomes a null pointer in `values()`, which libpq sends as NULL; length and format are
  // filled only to keep the arrays aligned.
  offsets.push_back(-1);
  lengths.push_back(0);
  formats.push_back(1);
  return *this;
}

const char* const* Params::values() const {
  pointers.resize(offsets.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    pointers[i] = offsets[i] < 0 ? nullptr : data.data() + offsets[i];
  }
  return pointers.data();
}

void Result::Clear::operator()(pg_result* r) const noexcept { PQclear(r); }

Result::Result(pg_result* r) : res(r) {}

bool Result::ok() const {
  if (!res) return false;
  ExecStatusType s = PQresultStatus(res.get());
  // A pipeline sync result carries no rows and marks a sync point that was reached, so it counts
  // as success.
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK || s == PGRES_PIPELINE_SYNC;
}

std::string_view Result::sqlState() const {
  if (!res) return {};
  const char* s = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
  return s ? std::string_view(s) : std::string_view();
}

std::string Result::message() const {
  if (!res) return "no result";
  const char* m = PQresultErrorField(res.get(), PG_DIAG_MESSAGE_PRIMARY);
  std::string text = m ? m : PQresultErrorMessage(res.get());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string Result::detail() const {
  if (!res) return "";
  const char* d = PQresultErrorField(res.get(), PG_DIAG_MESSAGE_DETAIL);
  std::string text = d ? d : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

int Result::rows() const { return res ? PQntuples(res.get()) : 0; }

bool Result::isNull(int row, int col) const { return PQgetisnull(res.get(), row, col) != 0; }

std::string_view Result::bytes(int row, int col) const {
  // The view points into the PGresult and ends with it. SQL NULL gives an empty view, which `int8`
  // and `int4` turn into 0, so `isNull` must tell them apart.
  return {PQgetvalue(res.get(), row, col),
          static_cast<std::size_t>(PQgetlength(res.get(), row, col))};
}

int64_t Result::int8(int row, int col) const {
  // No sign is extended: a four-byte -1 read here would give 4294967295, so the column must be
  // eight bytes wide.
  return static_cast<int64_t>(readBigEndian(bytes(row, col)));
}

int32_t Result::int4(int row, int col) const {
  return static_cast<int32_t>(static_cast<uint32_t>(readBigEndian(bytes(row, col))));
}

bool Result::boolean(int row, int col) const {
  std::string_view b = bytes(row, col);
  return !b.empty() && b[0] != 0;
}

}  // namespace tarvex::platform::pg
