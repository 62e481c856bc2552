#pragma once
// The WHERE and page clauses of the admin queries, every value a bound parameter. Column names
// come from the callers' own texts, never from a request.
#include "db/db.hpp"

#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace db {

class Listing {
 public:
  // Rows not marked deleted.
  Listing() = default;

  // `column` = value; nothing when value is empty.
  Listing& Equal(std::string_view column, std::string_view value);
  // `column` starts with value (LIKE, its wildcards escaped); nothing when value is empty.
  Listing& Prefix(std::string_view column, std::string_view value);
  // A condition of the caller's own, without values.
  Listing& Where(std::string_view condition);
  // Stored at or after since, before until.
  Listing& StoredBetween(const std::optional<sql::Time>& since,
                         const std::optional<sql::Time>& until);

  // "SELECT <columns> FROM <table> WHERE ... ORDER BY id DESC LIMIT ?" for the page, and its
  // values (they borrow this object's texts).
  std::string Statement(std::string_view columns, std::string_view table, const Page& page);
  const std::vector<sql::Value>& Args() const { return args_; }

 private:
  std::string where_ = "`deleted_at` IS NULL";
  std::deque<std::string> texts_;  // a deque: the values' views stay valid
  std::vector<sql::Value> args_;
};

}  // namespace db
