#include "catalog/catalog_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "catalog/open_catalog.hpp"
#include "catalog/sqlite_connection.hpp"
#include "catalog_store_checks.hpp"
#include "temp_directory.hpp"

namespace qm::catalog {
namespace {

class SqliteCatalogTest : public ::testing::Test {
protected:
    std::unique_ptr<CatalogStore> open(const std::string& location,
                                       CatalogOpen mode = CatalogOpen::CREATE) {
        m_error.clear();
        return open_catalog(location, m_storage.path(), m_error, mode);
    }
    std::unique_ptr<CatalogStore> open_fresh() {
        auto store = open("sqlite:catalog.db");
        EXPECT_NE(store, nullptr) << m_error;
        return store;
    }

    qm::test::TempDirectory m_storage;
    std::string m_error;
};

TEST_F(SqliteCatalogTest, CreatesTheSchemaInsideTheStorageInWalMode) {
    const auto store = open_fresh();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->schema_version(), 2);
    EXPECT_TRUE(std::filesystem::is_regular_file(m_storage.path() / "catalog.db"));
    EXPECT_TRUE(std::filesystem::is_regular_file(m_storage.path() / "catalog.db-wal"));

    SqliteConnection connection(m_storage.path() / "catalog.db", false);
    EXPECT_EQ(connection.query("PRAGMA journal_mode", {}), (std::vector<SqlRow>{{SqlCell("wal")}}));
    EXPECT_EQ(connection.query("SELECT version FROM schema_version", {}),
              (std::vector<SqlRow>{{SqlCell("2")}}));
    EXPECT_EQ(
        connection.query("SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name", {}),
        (std::vector<SqlRow>{{SqlCell("legs_call_id")},
                             {SqlCell("legs_start_us")},
                             {SqlCell("sqlite_autoindex_legs_1")}}));
}

TEST_F(SqliteCatalogTest, ReopensWithItsRowsAndOneVersionRow) {
    const CatalogRow row = test::example_row(1);
    open_fresh()->upsert({&row, 1});
    const auto again = open_fresh();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->find(FindQuery{}), std::vector<CatalogRow>{row});
    SqliteConnection connection(m_storage.path() / "catalog.db", false);
    EXPECT_EQ(connection.query("SELECT COUNT(*) FROM schema_version", {}),
              (std::vector<SqlRow>{{SqlCell("1")}}));
}

TEST_F(SqliteCatalogTest, UpsertIsIdempotent) {
    auto store = open_fresh();
    test::check_idempotent_upsert(*store);
}

TEST_F(SqliteCatalogTest, FindsByEveryFilter) {
    auto store = open_fresh();
    test::check_find_filters(*store);
}

TEST_F(SqliteCatalogTest, MarksRemovedLegs) {
    auto store = open_fresh();
    test::check_mark_removed(*store);
}

TEST_F(SqliteCatalogTest, MarksTheLegsOfARemovedDirectory) {
    auto store = open_fresh();
    test::check_mark_removed_under(*store);
}

TEST_F(SqliteCatalogTest, UpgradesAVersion1CatalogueInPlace) {
    {
        SqliteConnection connection(m_storage.path() / "catalog.db", true);
        test::create_version_1(connection);
    }
    auto store = open_fresh();
    ASSERT_NE(store, nullptr);
    test::check_upgraded_version_1(*store);
    SqliteConnection connection(m_storage.path() / "catalog.db", false);
    EXPECT_EQ(connection.query("SELECT version FROM schema_version", {}),
              (std::vector<SqlRow>{{SqlCell("2")}}));
    EXPECT_EQ(open_fresh()->schema_version(), 2);
}

TEST_F(SqliteCatalogTest, ReadsAVersion1CatalogueItMayNotUpgrade) {
    {
        SqliteConnection connection(m_storage.path() / "catalog.db", true);
        test::create_version_1(connection);
    }
    auto store = open("sqlite:catalog.db", CatalogOpen::EXISTING);
    ASSERT_NE(store, nullptr) << m_error;
    test::check_reads_version_1(*store);
    SqliteConnection connection(m_storage.path() / "catalog.db", false);
    EXPECT_EQ(connection.query("SELECT version FROM schema_version", {}),
              (std::vector<SqlRow>{{SqlCell("1")}}));
}

TEST_F(SqliteCatalogTest, KeepsArchivedLegsArchived) {
    auto store = open_fresh();
    test::check_archived_rows_stay_archived(*store);
}

TEST_F(SqliteCatalogTest, ClaimsLegsForArchivers) {
    auto store = open_fresh();
    test::check_claims(*store);
}

TEST_F(SqliteCatalogTest, TwoConnectionsClaimDisjointLegs) {
    test::check_concurrent_claims([this] {
        std::string error;
        auto store = open_catalog("sqlite:catalog.db", m_storage.path(), error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    });
}

TEST_F(SqliteCatalogTest, AFailedBatchLeavesNothing) {
    auto store = open_fresh();
    std::vector<CatalogRow> rows = {test::example_row(1), test::example_row(2)};
    // The second row fails half-way through the batch: the first must not stay.
    SqliteConnection connection(m_storage.path() / "catalog.db", false);
    connection.execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON legs WHEN NEW.call_id = 'call-2' "
        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END",
        {});
    EXPECT_THROW(store->upsert(rows), CatalogError);
    EXPECT_EQ(store->find(test::everything()), std::vector<CatalogRow>{});
}

TEST_F(SqliteCatalogTest, RefusesAFileThatIsNotSqlite) {
    m_storage.write_file("notes.db", std::string(4096, 'x'));
    EXPECT_EQ(open("sqlite:notes.db"), nullptr);
    EXPECT_EQ(m_error,
              "catalogue " + (m_storage.path() / "notes.db").string() + ": not an SQLite database");
}

TEST_F(SqliteCatalogTest, RefusesANewerSchema) {
    open_fresh();
    SqliteConnection(m_storage.path() / "catalog.db", false)
        .execute("UPDATE schema_version SET version = 3", {});
    EXPECT_EQ(open("sqlite:catalog.db"), nullptr);
    EXPECT_EQ(m_error, "catalogue: schema version 3 is newer than this program's 2");
}

TEST_F(SqliteCatalogTest, OpensOnlyAnExistingCatalogueWhenAskedTo) {
    EXPECT_EQ(open("sqlite:catalog.db", CatalogOpen::EXISTING), nullptr);
    EXPECT_EQ(m_error, "catalogue " + (m_storage.path() / "catalog.db").string() +
                           ": cannot open: unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(m_storage.path() / "catalog.db"));
    open_fresh();
    EXPECT_NE(open("sqlite:catalog.db", CatalogOpen::EXISTING), nullptr) << m_error;
}

TEST_F(SqliteCatalogTest, TakesAnAbsolutePathAsIs) {
    qm::test::TempDirectory elsewhere;
    const std::string file = (elsewhere.path() / "c.db").string();
    EXPECT_NE(open("sqlite:" + file), nullptr) << m_error;
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

TEST_F(SqliteCatalogTest, RefusesUnknownSpecsAndPasswords) {
    EXPECT_EQ(open("mysql://db/x"), nullptr);
    EXPECT_EQ(m_error,
              "catalogue: \"mysql://db/x\" is neither sqlite:PATH nor a postgresql:// URI");
    EXPECT_EQ(open("sqlite:"), nullptr);
    EXPECT_EQ(m_error, "catalogue: \"sqlite:\" names no file");
    EXPECT_EQ(open("postgresql://qm:secret@localhost/recordings"), nullptr);
    EXPECT_EQ(m_error,
              "catalogue: the PostgreSQL URI holds a password; put it in a password file "
              "(PGPASSFILE or ~/.pgpass) instead");
}

}  // namespace
}  // namespace qm::catalog
