#pragma once
// A fresh database file in a temporary directory, initialised for the test in a service
// context of its own.

#include <gtest/gtest.h>

#include "host/service_context.hpp"
#include "storage/database.hpp"
#include "storage/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace sonvero::test {

class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_path = (dir / "data" / "sonvero.db").string();
        init_db_at(db_path, false);
    }

    // Number of rows the query gives, through a connection of its own.
    std::int64_t count(const std::string& sql) {
        Connection c(db_path);
        auto st = c.prepare(sql);
        st.step();
        return st.get_int64(0);
    }

    ServiceContext context;
    TempDir dir;
    std::string db_path;
};

}  // namespace sonvero::test
