/*
 * Brings a declared table in line with the database by reading information_schema and running only
 * the statements that close the gap. A missing table is made whole in one CREATE; an existing one
 * goes through columns, row fills, outdated unique indexes, new indexes and retired ones, in that
 * order, since later steps need the columns and values that earlier ones leave. The first error
 * ends the run without undoing the schema changes already made. The schema is read anew at the
 * next call, which then carries on from there.
 */
#include "sql/migrate.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <set>

namespace sql {

std::string NormalizeType(std::string_view type) {
  std::string t;
  for (char c : type) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Collapse runs of spaces.
  t = std::regex_replace(t, std::regex(" +"), " ");
  while (!t.empty() && t.back() == ' ') t.pop_back();
  while (!t.empty() && t.front() == ' ') t.erase(t.begin());
  // Returns early because a boolean column is reported as tinyint(1), which the width rule below
  // also reduces to "tinyint".
  if (t == "boolean" || t == "bool") return "tinyint";
  // Only a width right after a leading integer type goes: "INT(11) unsigned" becomes "int
  // unsigned", while "varchar(64)" keeps its length, so a changed length still counts as a
  // difference.
  static const std::regex width(R"(^(tinyint|smallint|mediumint|int|integer|bigint)\(\d+\))");
  t = std::regex_replace(t, width, "$1");
  if (t.starts_with("integer")) t.replace(0, 7, "int");
  return t;
}

namespace {

std::string Definition(const Column& c) {
  std::string d = QuoteIdent(c.name) + " " + c.type;
  if (c.autoIncrement) d += " AUTO_INCREMENT";
  // A primary key column is NOT NULL even when it is declared nullable, which is the default in
  // Column.
  d += c.nullable && !c.primaryKey ? " NULL" : " NOT NULL";
  if (!c.defaultValue.empty()) d += " DEFAULT " + c.defaultValue;
  return d;
}

// Table "users" with column "mail" gives "uni_users_mail". CREATE TABLE and the later CREATE
// UNIQUE INDEX share this name.
std::string UniqueName(const Table& t, const Column& c) {
  return "uni_" + t.name + "_" + c.name;
}
std::string IndexName(const Table& t, const Column& c) {
  return "idx_" + t.name + "_" + c.name;
}

std::string ColumnList(const std::vector<std::string>& columns) {
  std::string s;
  for (const auto& c : columns) s += (s.empty() ? "" : ",") + QuoteIdent(c);
  return s;
}

std::string CreateStatement(const Table& t) {
  // IF NOT EXISTS: on a cluster another node's start may have made it a moment ago, and the
  // look-up here ran before that reached this node.
  std::string s = "CREATE TABLE IF NOT EXISTS " + QuoteIdent(t.name) + " (";
  std::vector<std::string> parts;
  parts.reserve(t.columns.size() * 2 + t.indexes.size());
  for (const auto& c : t.columns) parts.push_back(Definition(c));
  // Each flagged column yields its own PRIMARY KEY clause and MySQL takes one per table, so at
  // most one column may be flagged.
  for (const auto& c : t.columns)
    if (c.primaryKey) parts.push_back("PRIMARY KEY (" + QuoteIdent(c.name) + ")");
  for (const auto& c : t.columns)
    if (c.unique)
      parts.push_back("CONSTRAINT " + QuoteIdent(UniqueName(t, c)) + " UNIQUE (" +
                      QuoteIdent(c.name) + ")");
  for (const auto& c : t.columns)
    if (c.indexed)
      parts.push_back("INDEX " + QuoteIdent(IndexName(t, c)) + " (" + QuoteIdent(c.name) + ")");
  for (const auto& i : t.indexes)
    parts.push_back((i.unique ? "CONSTRAINT " + QuoteIdent(i.name) + " UNIQUE ("
                              : "INDEX " + QuoteIdent(i.name) + " (") +
                    ColumnList(i.columns) + ")");
  for (size_t i = 0; i < parts.size(); ++i) s += (i ? "," : "") + parts[i];
  // utf8mb4 so that any Unicode text, four-byte characters included, is stored unchanged.
  s += ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
  return s;
}

}  // namespace

util::Error Migrate(Pool& pool, const Table& t) {
  Value name[] = {std::string_view(t.name)};
  auto exists = pool.Query(
      "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = ?",
      name);
  if (!exists) return exists.error();
  // A new table gets its indexes inside the CREATE, so the fills and index steps below are skipped
  // for it.
  if (exists->empty() || exists->front().Int(0) == 0) return pool.ExecText(CreateStatement(t));

  auto columns = pool.Query(
      "SELECT COLUMN_NAME, COLUMN_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
      "DATABASE() AND TABLE_NAME = ?",
      name);
  if (!columns) return columns.error();
  std::map<std::string, std::string> have;  // lower-case name -> type
  auto lower = [](std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  // Column names are case-insensitive in MySQL, so both sides of the look-up are lowered.
  for (const auto& r : *columns) have[lower(r.String(0))] = r.String(1);

  for (const auto& c : t.columns) {
    auto it = have.find(lower(c.name));
    std::string stmt;
    if (it == have.end()) {
      stmt = "ALTER TABLE " + QuoteIdent(t.name) + " ADD COLUMN " + Definition(c);
    } else if (NormalizeType(it->second) != NormalizeType(c.type)) {
      // MODIFY replaces the whole definition, so nullability and default are restated. Only a
      // differing type leads here; a change of default or nullability alone is not noticed.
      stmt = "ALTER TABLE " + QuoteIdent(t.name) + " MODIFY COLUMN " + Definition(c);
    } else {
      continue;
    }
    if (auto err = pool.ExecText(stmt)) return err;
  }
  for (const auto& c : t.columns) {
    if (c.fillFrom.empty()) continue;
    // Touches only rows that are still NULL and have something to copy, so repeating it at every
    // start leaves filled rows alone.
    const std::string stmt = "UPDATE " + QuoteIdent(t.name) + " SET " + QuoteIdent(c.name) + " = " +
                             QuoteIdent(c.fillFrom) + " WHERE " + QuoteIdent(c.name) +
                             " IS NULL AND " + QuoteIdent(c.fillFrom) + " IS NOT NULL";
    if (auto err = pool.ExecText(stmt)) return err;
  }
  // Runs before the indexes because a unique index cannot be built while rows still hold duplicate
  // values.
  for (const auto& stmt : t.fills)
    if (auto err = pool.ExecText(stmt)) return err;

  // Indexes: which single columns already carry a unique index, which lead any index.
  auto indexes = pool.Query(
      "SELECT INDEX_NAME, COLUMN_NAME, NON_UNIQUE, SEQ_IN_INDEX FROM information_schema.STATISTICS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? ORDER BY INDEX_NAME, SEQ_IN_INDEX",
      name);
  if (!indexes) return indexes.error();
  std::map<std::string, std::vector<std::string>> members;
  std::map<std::string, bool> isUnique;
  for (const auto& r : *indexes) {
    // The query sorts by SEQ_IN_INDEX, so the front of each list is the index's leading column.
    members[r.String(0)].push_back(lower(r.String(1)));
    isUnique[r.String(0)] = r.Int(2) == 0;
  }
  std::set<std::string> noLongerUnique;
  for (const auto& c : t.noLongerUnique) noLongerUnique.insert(lower(c));
  // The drop runs before the erase because index and cols refer into the map entry. Erasing it
  // keeps the sets below from counting an index that is gone.
  for (auto it = members.begin(); it != members.end();) {
    const auto& [index, cols] = *it;
    if (isUnique[index] && cols.size() == 1 && noLongerUnique.contains(cols.front())) {
      if (auto err = pool.ExecText("DROP INDEX " + QuoteIdent(index) + " ON " + QuoteIdent(t.name)))
        return err;
      it = members.erase(it);
    } else {
      ++it;
    }
  }
  std::set<std::string> uniqueColumns, leadingColumns, names;
  for (const auto& [index, cols] : members) {
    names.insert(lower(index));
    leadingColumns.insert(cols.front());
    // A unique index over (a, b) makes a a leading column but not a unique one, since a alone may
    // repeat.
    if (isUnique[index] && cols.size() == 1) uniqueColumns.insert(cols.front());
  }
  for (const auto& c : t.columns) {
    std::string stmt;
    // Coverage is judged by column, not by index name, so an existing index under another name is
    // enough. A column that gets its unique index here needs no plain one, as the unique index
    // already leads with it.
    if (c.unique && !uniqueColumns.contains(lower(c.name))) {
      stmt = "CREATE UNIQUE INDEX " + QuoteIdent(UniqueName(t, c)) + " ON " + QuoteIdent(t.name) +
             " (" + QuoteIdent(c.name) + ")";
    } else if (c.indexed && !leadingColumns.contains(lower(c.name))) {
      stmt = "CREATE INDEX " + QuoteIdent(IndexName(t, c)) + " ON " + QuoteIdent(t.name) + " (" +
             QuoteIdent(c.name) + ")";
    } else {
      continue;
    }
    if (auto err = pool.ExecText(stmt)) return err;
  }
  for (const auto& i : t.indexes) {
    // Matched by name alone: changing the columns of a declared index has no effect on existing
    // tables unless it also gets a new name.
    if (names.contains(lower(i.name))) continue;
    const std::string stmt = std::string(i.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                             QuoteIdent(i.name) + " ON " + QuoteIdent(t.name) + " (" +
                             ColumnList(i.columns) + ")";
    if (auto err = pool.ExecText(stmt)) return err;
  }
  for (const auto& retired : t.retiredIndexes) {
    // An index already dropped above is absent from names, so it is not dropped twice.
    if (!names.contains(lower(retired))) continue;
    if (auto err = pool.ExecText("DROP INDEX " + QuoteIdent(retired) + " ON " + QuoteIdent(t.name)))
      return err;
  }
  return {};
}

}  // namespace sql
