// A migrated store in a temporary directory for repository tests, with small helpers to read
// and write rows directly. Header-only so that only test binaries that link the store include
// it; the store and the directory go away with the object.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/store.h"
#include "testutil/temp_dir.h"

namespace lurvik::testutil {

class TempStore {
 public:
  TempStore() {
    auto s = db::Store::OpenAndMigrate(core::Context::Background(), dir_.Join("lurvik.db"));
    if (!s) ADD_FAILURE() << "open store: " << s.error().Message();
    if (s) store_ = std::move(*s);
  }

  db::Store& store() { return *store_; }
  const TempDir& dir() const { return dir_; }

  // Runs one statement; fails the test on error.
  void Exec(std::string_view sql, std::initializer_list<db::Value> values = {}) {
    auto conn = store_->Acquire(core::Context::Background());
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    auto n = conn->Exec(sql, values);
    ASSERT_TRUE(n.has_value()) << sql << ": " << n.error().Message();
  }

  // The first column of every row, as text ("NULL" for NULL).
  std::vector<std::string> Column(std::string_view sql,
                                  std::initializer_list<db::Value> values = {}) {
    std::vector<std::string> out;
    auto conn = store_->Acquire(core::Context::Background());
    if (!conn) {
      ADD_FAILURE() << conn.error().Message();
      return out;
    }
    auto stmt = conn->Prepare(sql);
    if (!stmt || !stmt->Bind(values)) {
      ADD_FAILURE() << "prepare " << sql;
      return out;
    }
    for (;;) {
      auto row = stmt->Step();
      if (!row) {
        ADD_FAILURE() << sql << ": " << row.error().Message();
        break;
      }
      if (!*row) break;
      out.push_back(stmt->IsNull(0) ? "NULL" : stmt->Text(0));
    }
    return out;
  }

  // The first column of the first row ("" when there is none).
  std::string Scalar(std::string_view sql, std::initializer_list<db::Value> values = {}) {
    auto col = Column(sql, values);
    return col.empty() ? std::string() : col.front();
  }

 private:
  TempDir dir_;
  std::unique_ptr<db::Store> store_;
};

}  // namespace lurvik::testutil
