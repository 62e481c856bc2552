#pragma once
// Tables declared once in code and brought up to date at start: a missing table is created
// whole; an existing one gets its missing columns and indexes added and columns whose
// declared type differs changed. Nothing is ever dropped.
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
};

struct Table {
  std::string name;
  std::vector<Column> columns;
};

// Compares SQL types the way the server reports them back: case, integer display widths and
// the boolean alias do not count.
std::string NormalizeType(std::string_view type);

// Creates or updates one table in the pool's current database.
util::Error Migrate(Pool& pool, const Table& table);

}  // namespace sql
