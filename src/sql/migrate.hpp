#pragma once
// Tables declared once in code and brought up to date at start: a missing table is created
// whole; an existing one gets its missing columns and indexes added and columns whose
// declared type differs changed. No column is ever dropped; the only things dropped are a unique
// index over one column that the table declares no longer unique on its own, and indexes the
// table names as retired.
#include "sql/sql.hpp"

#include <string>
#include <vector>

namespace sql {

struct Column {
  std::string name;
  std::string type;  // SQL type as declared, e.g. "varchar(64)", "bigint unsigned", "boolean"
  bool nullable = true;
  bool autoIncrement = false;
  bool primaryKey = false;
  bool unique = false;
  bool indexed = false;
  // SQL literal from the program's own declarations; rows that exist when the column is added
  // take it. Empty: no default.
  std::string defaultValue;
  // Another column of the table: rows whose value here is NULL take that column's value at
  // every migration (so rows that existed before the column did get it). Empty: none.
  std::string fillFrom;
};

// An index over several columns, created under its name when no index has that name.
struct Index {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct Table {
  std::string name;
  std::vector<Column> columns;
  std::vector<Index> indexes;
  // Columns that an earlier version kept unique on their own and that may now repeat: a unique
  // index over exactly one of them is dropped.
  std::vector<std::string> noLongerUnique;
  // Statements run at every migration once the columns are up to date and before any index is
  // made: they give rows a value of theirs that an earlier version did not keep. Each must leave
  // rows that have it alone, and may name tables migrated before this one.
  std::vector<std::string> fills;
  // Indexes an earlier version made that no longer hold: dropped, once the declared ones exist.
  std::vector<std::string> retiredIndexes;
};

// Compares SQL types the way the server reports them back: case, integer display widths and
// the boolean alias do not count.
std::string NormalizeType(std::string_view type);

// Creates or updates one table in the pool's current database.
util::Error Migrate(Pool& pool, const Table& table);

}  // namespace sql
