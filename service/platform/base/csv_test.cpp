/*
 * Runs the CSV reader over small texts and compares records, starting lines and error messages,
 * then writes records and reads them back. readAll drives the reader until Next returns false and
 * gathers the results in a Read, so the tests compare plain values. Records read before a fault
 * are kept beside the error text, which lets a test check both.
 */
#include "platform/base/csv.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarvex::platform {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Every record of `text`, and the error text (empty when none).
struct Read {
  Records records;
  // Runs parallel to records: lines[i] is where records[i] began.
  std::vector<std::size_t> lines;
  std::string err;
};
Read readAll(std::string_view text, std::size_t maxFields = CsvReader::kDefaultMaxFields) {
  Read out;
  CsvReader r(text, maxFields);
  // One vector serves the whole text, so a short record after a longer one also tests that stale
  // fields are removed.
  std::vector<std::string> fields;
  while (r.Next(fields)) {
    out.records.push_back(fields);
    out.lines.push_back(r.Line());
  }
  if (!r.Err().ok()) out.err = r.Err().text();
  return out;
}

TEST(CsvReader, ReadsRecordsAsRfc4180WritesThem) {
  const struct {
    std::string_view name, text;
    Records records;
  } cases[] = {
      {"empty text", "", {}},
      {"CRLF", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"LF", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"lone CR", "a,b\rc,d", {{"a", "b"}, {"c", "d"}}},
      {"no line end after the last record", "a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"a BOM is skipped",
       "\xEF\xBB\xBF"
       "country,city\r\n",
       {{"country", "city"}}},
      {"a BOM elsewhere is data", "a,\xEF\xBB\xBF\n", {{"a", "\xEF\xBB\xBF"}}},
      {"empty fields", ",,\n", {{"", "", ""}}},
      {"an empty line is one empty field", "a\n\nb\n", {{"a"}, {""}, {"b"}}},
      {"spaces are data", " a , b \n", {{" a ", " b "}}},
      {"quoted comma", "\"a,b\",c\n", {{"a,b", "c"}}},
      {"doubled quotes", "\"say \"\"hi\"\"\",x\n", {{"say \"hi\"", "x"}}},
      {"quoted line ends", "\"1\r\n2\n3\",x\r\ny,z\r\n", {{"1\r\n2\n3", "x"}, {"y", "z"}}},
      {"quoted empty field", "\"\",a\n", {{"", "a"}}},
      {"a quoted last field without line end", "a,\"b\"", {{"a", "b"}}},
      {"bytes that are not UTF-8 pass", "\xff,\xc3\n", {{"\xff", "\xc3"}}},
      {"NUL bytes pass", std::string_view("a\0b,c\n", 6), {{std::string("a\0b", 3), "c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read got = readAll(c.text);
    EXPECT_EQ("", got.err);
    EXPECT_EQ(c.records, got.records);
  }
}

TEST(CsvReader, NamesTheLineOfEachRecordAndOfItsFault) {
  const Read ok = readAll("h\r\n\"a\r\nb\nc\rd\",x\ne\n");
  EXPECT_EQ((std::vector<std::size_t>{1, 2, 6}), ok.lines);

  const struct {
    std::string_view text, err;
  } cases[] = {
      {"a,b\nc\"d\n", "csv: line 2: a quote inside a field that does not begin with one"},
      {"a\n\"b\"c\n", "csv: line 2: text after the closing quote of a field"},
      {"a\n\"b\n\nc", "csv: line 2: quoted field not closed"},
      {"a,\"b\r\nc\" ,d", "csv: line 2: text after the closing quote of a field"},
      {"a,b,c,d\n", "csv: line 1: more than 3 fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err, readAll(c.text, 3).err);
  }
}

TEST(CsvReader, StopsAtTheFirstFault) {
  const Read got = readAll("a\nb\"\nc\n");
  // The record before the fault is still delivered, while "c" after it is not read.
  EXPECT_EQ((Records{{"a"}}), got.records);
  EXPECT_NE("", got.err);
}

TEST(CsvWriter, QuotesOnlyWhatNeedsItAndReadsBack) {
  std::string out;
  AppendCsvRecord(out, {"plain", "a,b", "say \"hi\"", "two\r\nlines", "lf\n", "cr\r", "", " s "});
  // A single empty field is written as a bare CRLF, which the reader takes as a record of one
  // empty field, so it survives the round trip.
  AppendCsvRecord(out, {""});
  // Neither field holds a comma, quote, CR or LF, so both are written byte for byte without
  // quotes.
  AppendCsvRecord(out, {"\xff\xfe", "=1+2"});
  EXPECT_EQ(
      "plain,\"a,b\",\"say \"\"hi\"\"\",\"two\r\nlines\",\"lf\n\",\"cr\r\",, s \r\n"
      "\r\n"
      "\xff\xfe,=1+2\r\n",
      out);
  const Read back = readAll(out);
  EXPECT_EQ("", back.err);
  EXPECT_EQ((Records{{"plain", "a,b", "say \"hi\"", "two\r\nlines", "lf\n", "cr\r", "", " s "},
                     {""},
                     {"\xff\xfe", "=1+2"}}),
            back.records);
}

}  // namespace
}  // namespace tarvex::platform
