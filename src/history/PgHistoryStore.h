// TPgHistoryStore: the history in a PostgreSQL database that a team shares (THistoryStore says
// what every store promises), through libpq. The location is a libpq URL,
// postgresql://user[:password]@host[:port]/database[?param=value...]; a Unix socket folder goes
// in ?host=/path.
//
// It holds the same tables as TSqliteHistoryStore, layout for layout; the version of its layout is
// the one row of `schema_version`, and opening brings it up to date inside one transaction that
// holds an advisory lock, so machines starting together migrate it once.
//
// Each run is one statement (the run and its fields), hence one transaction, keyed by its run
// id: when the link breaks while a run is written, the store connects again and writes the run
// again, and a run whose first write had in fact been committed is not stored twice. A server
// that cannot be reached leaves one message; every later call tries to connect again.
//
// A run that cannot be stored (the server gone, say) is kept in a spool file in the data folder
// (TOptions::SpoolFolder), one per database, and written, under its own run id, as soon as the
// server takes a run again: when the store is opened (the next start), after the next run
// stored, and at WriteSpooled (the end of a list). A read-only store keeps no spool.
#pragma once

#include <memory>

#include "history/HistorySpool.h"
#include "history/HistoryStore.h"

struct pg_conn;
struct pg_result;

class TPgHistoryStore : public THistoryStore {
 public:
  TPgHistoryStore() = default;
  ~TPgHistoryStore() override;

  using THistoryStore::Open;
  using THistoryStore::Record;
  using THistoryStore::RecordRanks;
  bool Open(const std::string& location, const TOptions& options) override;
  bool IsOpen() const override;
  bool Record(const TQueryRecord& record, const std::string& run_id) override;
  bool EachRun(const THistoryFilter& filter,
               const std::function<void(const THistoryQuery&)>& visit) override;
  bool RecordAudit(const TAuditReport& report, const std::string& run_id) override;
  bool EachAudit(const THistoryFilter& filter,
                 const std::function<void(const TAuditReport&)>& visit) override;
  int64_t QueryCount() override;
  TUnstored WriteSpooled() override;
  bool RecordRanks(const TRankReport& report, const std::string& run_id) override;
  bool EachRank(const std::string& site, const std::string& keyword,
                const std::function<void(const TRankPoint&)>& visit) override;
  bool SetRankKeywords(const std::string& site, const std::vector<std::string>& keywords) override;
  std::vector<std::string> RankKeywords(const std::string& site) override;
  bool UpdateAlerts(const std::vector<THistoryAlert>& raised,
                    const std::vector<int64_t>& closed) override;
  bool EachAlert(const std::string& site, bool open_only,
                 const std::function<void(const THistoryAlert&)>& visit) override;

  // `location` with its password, if any, left out.
  static std::string WithoutPassword(const std::string& location);

 private:
  // With mu_ held: a usable connection, connecting (and migrating) when there is none; false
  // with a message when the server cannot be reached or its layout is not ours.
  bool Connected();
  void Close();
  // With mu_ held: runs one statement that stores something, as the store's writes go (again
  // on a new connection after a lost link, again after a serialization failure); false with a
  // message ending in `lost` ("这次查询没有保存。") when it could not.
  bool Write(const std::string& sql, const std::vector<const char*>& values, const char8_t* lost);
  // With mu_ held: hands the rows of a query to `row` (a result and the row's index in it) one
  // at a time as they arrive, so that a long series is taken apart while the server still
  // sends it; asked again on a new connection after a link lost before the first row; none in
  // a database without a history. false, with a message, when it could not be read whole.
  // `in_index_order`: the planner may not sort for this statement (enable_sort off around it).
  bool Read(const std::string& sql, const std::vector<const char*>& values,
            const std::function<void(const pg_result*, int)>& row, bool in_index_order = false);

  // With mu_ held: stores one run; false with a message when it could not.
  bool StoreRun(const TQueryRecord& record, const std::string& run_id);
  // With mu_ held: keeps a run that could not be stored in the spool.
  void Spool(const TQueryRecord& record, const std::string& run_id);
  // With mu_ held, connected: writes what the spool keeps, as far as the server takes it.
  // Gives how many runs are left there (-1: the spool could not be read or rewritten).
  int64_t DrainSpool();

  // With mu_ held and connected: whether the table `name` is in the database.
  bool HasTable(const char* name);

  pg_conn* conn_ = nullptr;
  std::string location_;  // with the password, for connecting
  bool empty_ = false;    // read-only and the database holds no history yet
  std::unique_ptr<THistorySpool> spool_;  // none when read-only
  int64_t spooled_ = 0;                   // runs of this store's Record put in the spool
  int64_t lost_ = 0;                      // ...and those the spool could not keep either
};
