// coffer-admin: the admin API and the user's recharge from the command line. Each admin
// subcommand asks for a one-time key, proves it with the admin secret (or, when none is given,
// the callback key), sends one request and prints the answer. Both come from the environment or
// a file, never from the command line, and are never printed.
#include "adminTool/client.hpp"
#include "adminTool/jsonText.hpp"

#include <CLI/CLI.hpp>
#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <tuple>

namespace {

using adminTool::Answer;

// Values are settled in the order built-in default, environment (the two URLs only), command line;
// the later one wins.
struct Options {
  std::string adminUrl = "http://127.0.0.1:8888";
  std::string userUrl = "http://127.0.0.1:8080";
  std::string keyFile;
  std::string adminSecretFile;
  std::string field;
  // In seconds. It is handed separately to the key request and to the request proper, so one
  // command may wait longer than this in total.
  int timeout = 300;
};

std::string trimSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// With --field a missing member ends the process here with status 1, and the caller's own exit
// status is not reached. The whole body goes to standard error, which keeps standard output empty
// for scripts.
void printAnswer(const Answer& a, const Options& o) {
  if (!o.field.empty()) {
    auto v = adminTool::JSONField(a.body, o.field);
    if (!v) {
      std::fprintf(stderr, "coffer-admin: the answer has no member %s:\n%s\n", o.field.c_str(),
                   a.body.c_str());
      std::exit(1);
    }
    // JSONField returns its text without a final newline, unlike PrettyJSON below, so one is added
    // here.
    std::cout << *v << "\n";
    return;
  }
  if (auto pretty = adminTool::PrettyJSON(a.body)) {
    std::cout << *pretty;
  } else {
    // A body that is not JSON is printed as received, with a newline added only when it has text
    // and lacks one.
    std::cout << a.body << (a.body.empty() || a.body.back() == '\n' ? "" : "\n");
  }
}

// The exit status of an answer 202: the transaction was sent and has no receipt yet.
constexpr int kPendingExit = 3;

// Prints a 200 answer; a 202 (pending) is printed too and ends with 3; anything else goes to
// standard error with its status and ends with 1.
int finish(const Answer& a, const Options& o) {
  // Tested first because 0 is no HTTP status but the mark of an exchange without an answer; the
  // reason is then in error, not in body.
  if (a.status == 0) {
    std::fprintf(stderr, "coffer-admin: no answer: %s\n", a.error.c_str());
    return 1;
  }
  if (a.status == 202) {
    // The notice goes to standard error so that standard output holds only the answer and can
    // still be parsed.
    std::fprintf(stderr,
                 "coffer-admin: pending: sent without a receipt yet; its outcome is recorded "
                 "once mined (coffer-admin outgoing)\n");
    std::cout.flush();
    printAnswer(a, o);
    return kPendingExit;
  }
  if (a.status != 200) {
    std::fprintf(stderr, "coffer-admin: HTTP %ld\n%s%s", a.status, a.body.c_str(),
                 a.body.empty() || a.body.back() == '\n' ? "" : "\n");
    return 1;
  }
  std::cout.flush();
  printAnswer(a, o);
  return 0;
}

// Only the limit on the whole exchange comes from the command line; connectTimeout keeps its
// default.
adminTool::HttpOptions http(const Options& o) {
  adminTool::HttpOptions h;
  h.timeout = std::chrono::seconds(o.timeout);
  return h;
}

// One admin request: key, proof, body with Key and Value, answer.
int admin(const Options& o, const std::string& path, boost::json::object body,
          const std::string& waiting) {
  // The secret is looked up before the server is contacted, so a missing or unreadable one fails
  // without using up a one-time key.
  std::string why;
  auto callbackKey = adminTool::ProofKey(o.adminSecretFile, o.keyFile, &why);
  if (!callbackKey) {
    std::fprintf(stderr, "coffer-admin: %s\n", why.c_str());
    return 1;
  }
  const std::string base = trimSlash(o.adminUrl);
  auto key = adminTool::FetchKey(base, http(o));
  if (!key.key) {
    std::fprintf(stderr, "coffer-admin: no key from %s/api/admin/secret\n", base.c_str());
    // A 200 without a key means that the attempts ended on an empty key, so printing the body
    // would explain nothing. Other answers, including none at all, are reported by finish.
    if (key.answer.status == 200) {
      std::fprintf(stderr, "coffer-admin: the server keeps handing out empty keys\n");
      return 1;
    }
    return finish(key.answer, o);
  }
  // Key and Value are set last and replace members of those names in body. The server receives the
  // one-time key and the MD5 proof derived from it, not the secret itself.
  body["Key"] = *key.key;
  body["Value"] = adminTool::Proof(*key.key, *callbackKey);
  const std::string text = boost::json::serialize(body);
  // The sign covers only this request; the key has been fetched by then. The lambda borrows base,
  // text and o by reference, which holds because answer is needed before admin goes on.
  auto answer = adminTool::WithWaitingSign(waiting, [&] {
    return adminTool::Exchange("POST", base + "/api/admin" + path, text, http(o));
  });
  return finish(answer, o);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "coffer-admin: the Coffer admin API from the command line.\n"
      "Admin requests are proved with the admin secret when the server has one\n"
      "(security.admin_secret): it is read from the file given by --admin-secret-file\n"
      "or COFFER_ADMIN_SECRET_FILE, else from COFFER_ADMIN_SECRET. Without it the\n"
      "callback key is used, read from the file given by --callback-key-file or\n"
      "COFFER_CALLBACK_KEY_FILE, else from COFFER_CALLBACK_KEY.\n"
      "Exit status: 0 done, 1 refused or failed, 3 pending (sent, no receipt yet)."};
  // Exactly one subcommand has to be named. The variables below are shared between subcommands on
  // that basis, since one run fills them for one command only.
  app.require_subcommand(1);
  Options o;
  // Read before the options are registered, so that the value becomes the option's default and the
  // command line can still replace it. A variable that is set but empty counts as unset.
  if (const char* u = std::getenv("COFFER_ADMIN_URL"); u && *u) o.adminUrl = u;
  if (const char* u = std::getenv("COFFER_USER_URL"); u && *u) o.userUrl = u;
  // Options take these settings when they are added, so this has to come before the first
  // add_option. It records the current value of each bound variable as the default shown in the
  // help.
  app.option_defaults()->always_capture_default();
  app.add_option("--admin-url", o.adminUrl, "admin server (or COFFER_ADMIN_URL)");
  app.add_option("--user-url", o.userUrl, "user server, for recharge (or COFFER_USER_URL)");
  app.add_option("--callback-key-file", o.keyFile,
                 "file holding the callback key (or COFFER_CALLBACK_KEY_FILE)");
  app.add_option("--admin-secret-file", o.adminSecretFile,
                 "file holding the admin secret, used instead of the callback key (or "
                 "COFFER_ADMIN_SECRET_FILE)");
  app.add_option("--field", o.field,
                 "print only this member of the answer (Tx.Txhash for a nested one)");
  app.add_option("--timeout", o.timeout, "seconds to wait for an answer")
      ->check(CLI::Range(1, 86400));

  // Set by the callback of the chosen subcommand and returned at the end of main.
  int status = 0;
  // CLI11 takes an empty string as success and other text as the error. Only digits pass, so
  // "1e18", "-5" and "0x10" are refused. The amount stays text up to the request, so values beyond
  // 64 bits keep all their digits.
  auto amountCheck = CLI::Validator(
      [](std::string& s) -> std::string {
        if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
          return "an amount is a whole number in the token's smallest unit";
        return "";
      },
      "AMOUNT");
  // The match is exact, so "usdt" in lower case is refused.
  auto tokenCheck = CLI::IsMember({"USDT", "WETH"});

  // deploy
  std::string service, description, url, contract, token, amount, to, txhash, idempotencyKey;
  // Zero stands for not given: the transfer commands send Timeout only when this is positive.
  int64_t wait = 0;
  // A request sent again with the same key gets the first one's answer and sends nothing.
  auto keyed = [&](CLI::App* sub) {
    sub->add_option("--idempotency-key", idempotencyKey,
                    "a key of this request: the same key again sends nothing and answers alike");
  };
  // Works on its own copy and returns it. Without a key the member is left out altogether rather
  // than sent empty.
  auto withKey = [&](boost::json::object b) {
    if (!idempotencyKey.empty()) b["IdempotencyKey"] = idempotencyKey;
    return b;
  };
  auto* deploy = app.add_subcommand("deploy", "deploy a Banking contract for a service");
  deploy->add_option("service", service, "service name")->required();
  deploy->add_option("--description", description, "description stored with the contract");
  keyed(deploy);
  // The callbacks capture by reference and run inside app.parse, once the options have been filled
  // in. The variables they use must therefore live in main until parsing is over, and none may be
  // read while the command is being registered.
  deploy->callback([&] {
    status = admin(o, "/deploy", withKey({{"ServiceName", service}, {"Description", description}}),
                   "deploying");
  });

  auto* endpoint = app.add_subcommand("add-endpoint", "add a node endpoint (ws:// or wss://)");
  endpoint->add_option("url", url, "WebSocket URL of the node")->required();
  endpoint->callback([&] { status = admin(o, "/addendpoint", {{"URL", url}}, "connecting"); });

  // withdraw native|erc20: from a service's contract to the main wallet.
  auto* withdraw = app.add_subcommand("withdraw", "withdraw a contract's funds to the main wallet");
  withdraw->require_subcommand(1);
  // Shared by both withdrawals and evaluated only when a callback runs, since service and amount
  // are empty until then. ContractAddress is sent only with --contract.
  auto withdrawBody = [&] {
    boost::json::object b{{"ServiceName", service}, {"Amount", amount}};
    if (!contract.empty()) b["ContractAddress"] = contract;
    return withKey(b);
  };
  auto* wn = withdraw->add_subcommand("native", "withdraw the native coin");
  wn->add_option("service", service, "service name")->required();
  wn->add_option("amount", amount, "amount in wei")->required()->check(amountCheck);
  wn->add_option("--contract", contract, "contract address instead of the service's");
  keyed(wn);
  wn->callback([&] { status = admin(o, "/withdraw/native", withdrawBody(), "withdrawing"); });
  auto* we = withdraw->add_subcommand("erc20", "withdraw a token");
  we->add_option("service", service, "service name")->required();
  we->add_option("token", token, "USDT or WETH")->required()->check(tokenCheck);
  we->add_option("amount", amount, "amount in the token's smallest unit")
      ->required()
      ->check(amountCheck);
  we->add_option("--contract", contract, "contract address instead of the service's");
  keyed(we);
  // The token is added to the same body that the native withdrawal sends, so members common to
  // both belong in withdrawBody.
  we->callback([&] {
    auto b = withdrawBody();
    b["TokenType"] = token;
    status = admin(o, "/withdraw/erc20", b, "withdrawing");
  });

  // transfer native|erc20: from the checkout wallet.
  auto* transfer = app.add_subcommand("transfer", "pay out from the checkout wallet");
  transfer->require_subcommand(1);
  auto* tn = transfer->add_subcommand("native", "pay the native coin");
  tn->add_option("to", to, "receiving address")->required();
  tn->add_option("amount", amount, "amount in wei")->required()->check(amountCheck);
  tn->add_option("--queue-timeout", wait, "seconds to wait for an earlier transfer (20 at least)");
  keyed(tn);
  tn->callback([&] {
    boost::json::object b = withKey({{"ToAddress", to}, {"Amount", amount}});
    // Zero or less leaves the member out. The number is sent as a JSON integer, unlike Amount,
    // which is a string.
    if (wait > 0) b["Timeout"] = wait;
    status = admin(o, "/transfer/native", b, "transferring");
  });
  auto* te = transfer->add_subcommand("erc20", "pay a token");
  te->add_option("to", to, "receiving address")->required();
  te->add_option("token", token, "USDT or WETH")->required()->check(tokenCheck);
  te->add_option("amount", amount, "amount in the token's smallest unit")
      ->required()
      ->check(amountCheck);
  te->add_option("--queue-timeout", wait, "seconds to wait for an earlier transfer (20 at least)");
  keyed(te);
  te->callback([&] {
    boost::json::object b = withKey({{"ToAddress", to}, {"Amount", amount}, {"TokenType", token}});
    if (wait > 0) b["Timeout"] = wait;
    status = admin(o, "/transfer/erc20", b, "transferring");
  });

  auto* balance = app.add_subcommand("balance", "a contract's balance of one currency");
  // Has to come before add_option below so that the help shows it as the default. The variable is
  // shared with the erc20 commands, but there the token is a required argument and replaces this
  // value.
  token = "Native";
  balance->add_option("service", service, "service name")->required();
  balance->add_option("token", token, "Native, USDT or WETH")
      ->check(CLI::IsMember({"Native", "USDT", "WETH"}));
  balance->add_option("--contract", contract, "contract address instead of the service's");
  balance->callback([&] {
    boost::json::object b{{"ServiceName", service}};
    if (!contract.empty()) b["ContractAddress"] = contract;
    // The currency is part of the path here, not of the body: the default asks
    // /api/admin/balance/Native. The membership check above keeps other text out of the URL.
    status = admin(o, "/balance/" + token, b, "asking");
  });

  bool openOnly = false;
  // Shared by the commands that take --limit. Their range check starts at 1, so 0 can only mean
  // that the option was not given, and Limit is then not sent.
  int64_t limit = 0;
  auto* outgoing = app.add_subcommand(
      "outgoing", "the ledger of outgoing transactions: pending ones and their outcomes");
  outgoing->add_flag("--open", openOnly, "only those without an outcome (pending, dropped)");
  outgoing->add_option("--limit", limit, "newest rows shown (100 unless given, 1000 at most)")
      ->check(CLI::Range(int64_t{1}, int64_t{1000}));
  outgoing->callback([&] {
    boost::json::object b;
    // Without the flag no Status is sent, so the choice of rows is left to the server.
    if (openOnly) b["Status"] = "open";
    if (limit > 0) b["Limit"] = limit;
    status = admin(o, "/outgoing", b, "asking");
  });

  // An open row of the ledger sent again now with raised fees, or cancelled; --max-gas-price
  // lets this one transaction pay above chain.max_gas_price.
  int64_t rowId = 0;
  std::string maxGasPrice;
  // Both commands take the same options and send the same body; they differ in name, route and
  // help text. Another command of this shape needs only another tuple.
  for (const auto& [name, route, help] :
       {std::tuple{"speedup", "/outgoing/speedup",
                   "send an open outgoing transaction again now with fees raised by 12.5% "
                   "(its nonce and payload kept)"},
        std::tuple{"cancel", "/outgoing/cancel",
                   "replace an open outgoing transaction by a zero-value one to the wallet "
                   "itself with its nonce and raised fees; the row ends cancelled once mined"}}) {
    auto* sub = app.add_subcommand(name, help);
    sub->add_option("--id", rowId, "the ledger row's Id (coffer-admin outgoing --open)")
        ->required()
        ->check(CLI::PositiveNumber);
    sub->add_option("--max-gas-price", maxGasPrice,
                    "the most this transaction may pay per unit of gas, in wei, even above "
                    "chain.max_gas_price");
    // The route is copied into the callback because the callback runs during app.parse, long after
    // this loop and its tuples are gone. The other captures are variables of main and may stay
    // references.
    sub->callback([&, path = std::string(route)] {
      boost::json::object b{{"Id", rowId}};
      // Passed on as text just as typed, so a price in wei is not limited by an integer type here.
      if (!maxGasPrice.empty()) b["MaxGasPrice"] = maxGasPrice;
      status = admin(o, path, b, "sending");
    });
  }

  // The queries: a page at a time, newest first; a full page's "Next" is the --cursor of the
  // next one.
  std::string user, since, until, delivery, chain, cursor, source, kind, outcome, orderId;
  bool givenUp = false;
  // Registers the paging options on one subcommand. They write to the same variables for each
  // caller, which works because only one subcommand runs.
  auto paged = [&](CLI::App* sub) {
    sub->add_option("--since", since,
                    "stored at or after: 2026-01-02 15:04:05 (server's time zone) or "
                    "2026-01-02T15:04:05Z");
    sub->add_option("--until", until, "stored before (as --since)");
    sub->add_option("--limit", limit, "rows of one page (100 unless given, 1000 at most)")
        ->check(CLI::Range(int64_t{1}, int64_t{1000}));
    sub->add_option("--cursor", cursor, "the Next of the page before");
  };
  auto pageBody = [&](boost::json::object b) {
    // Holds pointers so that the strings are read when the callback runs. Filters that a
    // subcommand does not register stay empty and are skipped: with only --service shop and
    // --limit 5 given, the body gains ServiceName and Limit and nothing else.
    for (auto [name, value] :
         {std::pair{"Since", &since}, std::pair{"Until", &until}, std::pair{"Cursor", &cursor},
          std::pair{"ServiceName", &service}, std::pair{"ContractAddress", &contract},
          std::pair{"Txhash", &txhash}})
      if (!value->empty()) b[name] = *value;
    if (limit > 0) b["Limit"] = limit;
    return b;
  };
  auto depositFilters = [&](CLI::App* sub) {
    sub->add_option("--txhash", txhash, "the deposit's transaction hash");
    sub->add_option("--user", user, "the user id the deposit credits");
    sub->add_option("--contract", contract, "the contract it was paid into");
    sub->add_option("--service", service, "the contract of this service");
    paged(sub);
  };
  // Serves both deposits and callbacks. Only deposits registers --chain, so for callbacks that
  // string is empty and Chain is not sent.
  auto depositBody = [&] {
    boost::json::object b;
    if (!user.empty()) b["UserAccount"] = user;
    if (!delivery.empty()) b["Delivery"] = delivery;
    if (!chain.empty()) b["Chain"] = chain;
    return pageBody(b);
  };
  auto* deposits = app.add_subcommand(
      "deposits",
      "stored deposits and their callbacks: delivered or not, attempts, next attempt, "
      "last error");
  depositFilters(deposits);
  deposits->add_option("--delivery", delivery, "only these callbacks")
      ->check(CLI::IsMember({"undelivered", "pending", "givenup", "delivered"}));
  deposits
      ->add_option("--chain", chain,
                   "only those being checked against the chain after a reorganisation, or "
                   "dropped by one")
      ->check(CLI::IsMember({"checking", "dropped"}));
  deposits->callback([&] { status = admin(o, "/deposits", depositBody(), "asking"); });

  // Takes the filters of deposits but asks another route, and "delivered" is not an accepted value
  // here since the command lists undelivered callbacks.
  auto* callbacks =
      app.add_subcommand("callbacks", "the deposits whose callback is not delivered yet");
  depositFilters(callbacks);
  callbacks
      ->add_option("--delivery", delivery,
                   "pending (tried again later) or givenup (past the redelivery horizon)")
      ->check(CLI::IsMember({"undelivered", "pending", "givenup"}));
  callbacks->callback([&] { status = admin(o, "/callbacks", depositBody(), "asking"); });

  auto* redeliver = app.add_subcommand(
      "redeliver", "send a deposit's callback again, or every given-up one (--given-up)");
  redeliver->add_option("order-id", orderId, "the deposit's order id (the callback's order_id)");
  redeliver->add_flag("--given-up", givenUp, "every callback given up, the oldest first");
  redeliver->add_option("--limit", limit, "given-up callbacks at most (100 unless given)")
      ->check(CLI::Range(int64_t{1}, int64_t{1000}));
  redeliver->callback([&] {
    // True when both or neither are given. With an id alone the sides are false and true, with
    // --given-up alone true and false, so those two cases go on; both together give false and
    // false, neither gives true and true. Nothing has been sent to the server at this point.
    if (orderId.empty() == !givenUp) {
      std::fprintf(stderr, "coffer-admin: name an order id or --given-up, not both\n");
      status = 1;
      return;
    }
    boost::json::object b;
    // Scope and OrderId are alternatives, and the test above ensures that exactly one of them is
    // in the body.
    if (givenUp) b["Scope"] = "givenup";
    if (!orderId.empty()) b["OrderId"] = orderId;
    if (limit > 0) b["Limit"] = limit;
    status = admin(o, "/callbacks/redeliver", b, "asking");
  });

  auto* payoutCallbacks = app.add_subcommand(
      "payout-callbacks",
      "the callbacks of withdrawals' and transfers' outcomes: body, delivered or not, attempts, "
      "next attempt, last error");
  paged(payoutCallbacks);
  payoutCallbacks->add_option("--delivery", delivery, "only these callbacks")
      ->check(CLI::IsMember({"undelivered", "pending", "givenup", "delivered"}));
  payoutCallbacks->callback([&] {
    boost::json::object b;
    if (!delivery.empty()) b["Delivery"] = delivery;
    if (!cursor.empty()) b["Cursor"] = cursor;
    if (limit > 0) b["Limit"] = limit;
    status = admin(o, "/payout_callbacks", b, "asking");
  });

  // A string, so that an empty value can stand for not given in the test below; the id is sent as
  // text.
  std::string ledgerId;
  auto* redeliverPayout = app.add_subcommand(
      "redeliver-payout", "send a payout's callback again, or every given-up one (--given-up)");
  redeliverPayout->add_option("ledger-id", ledgerId,
                              "the ledger row's id (the callback's ledger_id)");
  redeliverPayout->add_flag("--given-up", givenUp, "every callback given up, the oldest first");
  redeliverPayout->add_option("--limit", limit, "given-up callbacks at most (100 unless given)")
      ->check(CLI::Range(int64_t{1}, int64_t{1000}));
  redeliverPayout->callback([&] {
    // The same either-or test as in redeliver, with the ledger id in place of the order id.
    if (ledgerId.empty() == !givenUp) {
      std::fprintf(stderr, "coffer-admin: name a ledger id or --given-up, not both\n");
      status = 1;
      return;
    }
    boost::json::object b;
    if (givenUp) b["Scope"] = "givenup";
    if (!ledgerId.empty()) b["LedgerId"] = ledgerId;
    if (limit > 0) b["Limit"] = limit;
    status = admin(o, "/payout_callbacks/redeliver", b, "asking");
  });

  auto* payments = app.add_subcommand(
      "payments",
      "what was paid, from where, at what cost: the ledger (withdrawals, transfers, "
      "deployments with outcome and gas fee), or the withdrawals, transfers or "
      "costs tables");
  payments->add_option("--source", source, "ledger unless given")
      ->check(CLI::IsMember({"ledger", "withdrawals", "transfers", "costs"}));
  // Free text without a membership check, because it is matched as a prefix and its meaning
  // depends on the source.
  payments->add_option("--kind", kind,
                       "ledger: withdraw, transfer or deploy (a prefix); costs: a method prefix");
  // Bound to outcome because the name status is already taken by the exit status that the
  // callbacks set.
  payments->add_option("--status", outcome,
                       "ledger only: open, pending, ok, failed, replaced, dropped or refused");
  payments->add_option("--txhash", txhash, "the transaction's hash");
  payments->add_option("--contract", contract, "the contract paid from (not for costs)");
  payments->add_option("--service", service, "the contract of this service");
  paged(payments);
  payments->callback([&] {
    boost::json::object b;
    if (!source.empty()) b["Source"] = source;
    if (!kind.empty()) b["Kind"] = kind;
    if (!outcome.empty()) b["Status"] = outcome;
    // Adds the time range, cursor, limit and the service, contract and hash filters to the members
    // chosen above.
    status = admin(o, "/payments", pageBody(b), "asking");
  });

  auto* recharge =
      app.add_subcommand("recharge", "have a deposit looked up and called back again (user API)");
  recharge->add_option("txhash", txhash, "the deposit's transaction hash")->required();
  // Goes to the user server without a one-time key or proof, so it works with no secret
  // configured. The answer still passes through finish and gets the same exit statuses as an admin
  // request.
  recharge->callback([&] {
    const std::string body = boost::json::serialize(boost::json::object{{"Txhash", txhash}});
    auto a = adminTool::WithWaitingSign("looking up", [&] {
      return adminTool::Exchange("POST", trimSlash(o.userUrl) + "/api/user/recharge", body,
                                 http(o));
    });
    status = finish(a, o);
  });

  try {
    // Parses, validates and then runs the chosen callback, so the request has been made and status
    // is set when this returns. ExtrasError derives from ParseError and has to be caught before
    // it, or its text would be printed by app.exit.
    app.parse(argc, argv);
  } catch (const CLI::ExtrasError& e) {
    // Not echoed: a misplaced argument may be a secret typed on the command line.
    std::fprintf(stderr,
                 "coffer-admin: unexpected arguments (not shown); run with --help for usage\n");
    return e.get_exit_code();
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives here as an exception; exit prints the text and returns 0 for
    // it. For real usage errors the result is CLI11's own code.
    return app.exit(e);
  }
  return status;
}
