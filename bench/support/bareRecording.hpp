#pragma once
// The recording work without the service, as the baseline of the process benchmarks: one thread
// looks each deposit up by its log and inserts its row (one commit each, as the service's
// consumer does); the same number of delivery workers as the service's setting post the signed
// callbacks; one more thread marks the delivered rows in batches of up to 32, as the service's
// dispatcher does.
#include "db/db.hpp"
#include "service/callback.hpp"
#include "sql/sql.hpp"
#include "support/cofferProcess.hpp"
#include "util/thread.hpp"

#include <curl/curl.h>

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace benchsupport {

struct BareRun {
  double storedSeconds = 0;      // from the start to the last row stored
  double calledBackSeconds = 0;  // from the start to the last callback received
  // Per deposit: from its start (the run's start, or its slot when paced) to its callback.
  std::vector<double> latencyMs;
};

// The order id a callback names, from its body.
inline std::string OrderIdOfCallback(const std::string& body) {
  return std::string(boost::json::parse(body).as_object().at("order_id").as_string());
}

// Records rows into `database` (tables made) and calls each back to the receiver. pace > 0
// starts deposit i at start + i * pace instead of all at once (a live stream).
inline BareRun BareRecord(const sql::Options& database, const std::vector<db::Deposition>& rows,
                          testsupport::CallbackReceiver& receiver, const std::string& callbackKey,
                          size_t workers, std::chrono::microseconds pace = {}) {
  using Clock = std::chrono::steady_clock;
  auto opened = sql::Pool::Open(database);
  if (!opened) throw std::runtime_error("bare pool: " + opened.error().Text());
  auto pool = *opened;
  const std::string url = receiver.Url();
  size_t base = 0;
  receiver.WaitFor(
      [&](const auto& got) {
        base = got.size();
        return true;
      },
      std::chrono::milliseconds(0));

  std::mutex mu;
  std::condition_variable cv;
  std::deque<const db::Deposition*> toSend;
  std::vector<std::string> delivered;
  bool writing = true;
  size_t marked = 0, inserted = 0;
  std::string failure;

  std::vector<util::Thread> threads;
  threads.reserve(workers);
  for (size_t i = 0; i < workers; ++i)
    threads.emplace_back("bare-callback-" + std::to_string(i), [&] {
      CURL* h = curl_easy_init();
      curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10'000L);
      curl_easy_setopt(
          h, CURLOPT_WRITEFUNCTION, +[](char*, size_t n, size_t m, void*) { return n * m; });
      for (;;) {
        const db::Deposition* r;
        {
          std::unique_lock g(mu);
          cv.wait(g, [&] { return !toSend.empty() || !writing; });
          if (toSend.empty()) break;
          r = toSend.front();
          toSend.pop_front();
        }
        const std::string body = service::CallbackBody(*r, callbackKey);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        const bool ok = curl_easy_perform(h) == CURLE_OK;
        std::lock_guard g(mu);
        if (ok)
          delivered.push_back(r->OrderId.empty() ? r->Txhash : r->OrderId);
        else
          failure = "bare POST failed";
        cv.notify_all();
      }
      curl_slist_free_all(headers);
      curl_easy_cleanup(h);
    });
  threads.emplace_back("bare-marker", [&] {
    for (;;) {
      std::vector<std::string> batch;
      {
        std::unique_lock g(mu);
        cv.wait(g, [&] {
          return !delivered.empty() || (!writing && marked >= inserted) || !failure.empty();
        });
        if (delivered.empty()) break;
        batch.swap(delivered);
      }
      for (size_t i = 0; i < batch.size(); i += 32) {
        const size_t n = std::min<size_t>(32, batch.size() - i);
        std::string stmt =
            "UPDATE `depositions` SET `CallbackDelivered` = 1, `CallbackNextAt` = NULL, "
            "`CallbackError` = NULL, `CallbackAttempts` = `CallbackAttempts` + 1, `updated_at` = "
            "? WHERE `OrderId` IN (?";
        for (size_t k = 1; k < n; ++k) stmt += ",?";
        stmt += ")";
        std::vector<sql::Value> args{std::chrono::system_clock::now()};
        for (size_t k = 0; k < n; ++k) args.push_back(std::string_view(batch[i + k]));
        auto res = pool->Exec(stmt, args);
        std::lock_guard g(mu);
        if (!res) failure = "bare mark: " + res.error().Text();
        marked += n;
        cv.notify_all();
      }
    }
  });

  BareRun run;
  const auto t0 = Clock::now();
  std::unordered_map<std::string, Clock::time_point> startOf;
  // A failed statement ends the run: the threads must see it before they are joined.
  auto stop = [&](const std::string& why) {
    {
      std::lock_guard g(mu);
      writing = false;
      failure = why;
      toSend.clear();
      cv.notify_all();
    }
    threads.clear();
    throw std::runtime_error(why);
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    auto slot = t0 + pace * static_cast<long>(i);
    if (pace.count() > 0) std::this_thread::sleep_until(slot);
    startOf[r.OrderId.empty() ? r.Txhash : r.OrderId] = pace.count() > 0 ? slot : t0;
    sql::Value key[] = {std::string_view(r.Txhash), r.LogIndex.value_or(0)};
    auto found = pool->Query(
        "SELECT `FromAddress`,`UserAccount`,`TokenType`,`Value`,`Txhash`,`ContractAddress`,"
        "`LogIndex`,COALESCE(`OrderId`,`Txhash`) FROM `depositions` WHERE `Txhash` = ? AND "
        "`LogIndex` = ? ORDER BY `id` LIMIT 1",
        key);
    if (!found) stop("bare select: " + found.error().Text());
    if (!found->empty()) continue;
    const auto now = std::chrono::system_clock::now();
    sql::Value row[] = {now,
                        now,
                        std::string_view(r.FromAddress),
                        std::string_view(r.UserAccount),
                        std::string_view(r.TokenType),
                        std::string_view(r.Value),
                        std::string_view(r.Txhash),
                        std::string_view(r.ContractAddress),
                        r.LogIndex.value_or(0),
                        std::string_view(r.OrderId.empty() ? r.Txhash : r.OrderId),
                        now,
                        r.BlockNumber.value_or(0),
                        std::string_view(r.BlockHash)};
    auto ins = pool->Exec(
        "INSERT INTO `depositions` (`created_at`,`updated_at`,`FromAddress`,`UserAccount`,"
        "`TokenType`,`Value`,`Txhash`,`ContractAddress`,`LogIndex`,`OrderId`,`CallbackDelivered`,"
        "`CallbackNextAt`,`BlockNumber`,`BlockHash`) VALUES (?,?,?,?,?,?,?,?,?,?,0,?,?,?)",
        row);
    if (!ins) stop("bare insert: " + ins.error().Text());
    std::lock_guard g(mu);
    ++inserted;
    toSend.push_back(&r);
    cv.notify_all();
  }
  run.storedSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  {
    std::lock_guard g(mu);
    writing = false;
    cv.notify_all();
  }
  const bool all = receiver.WaitFor(
      [&](const auto& got) { return got.size() >= base + rows.size(); }, std::chrono::minutes(10));
  {
    std::unique_lock g(mu);
    cv.wait_for(g, std::chrono::minutes(1), [&] { return marked >= inserted || !failure.empty(); });
    cv.notify_all();
  }
  threads.clear();
  pool->Close();
  if (!all) throw std::runtime_error("bare: callbacks missing");
  if (!failure.empty()) throw std::runtime_error(failure);
  const auto got = receiver.Got();
  Clock::time_point last = t0;
  for (size_t i = base; i < got.size(); ++i) {
    last = std::max(last, got[i].at);
    auto it = startOf.find(OrderIdOfCallback(got[i].body));
    if (it != startOf.end())
      run.latencyMs.push_back(
          std::chrono::duration<double, std::milli>(got[i].at - it->second).count());
  }
  run.calledBackSeconds = std::chrono::duration<double>(last - t0).count();
  return run;
}

}  // namespace benchsupport
