/*
 * Runs PAC scripts through evaluatePac and checks the stage and text of the result: with Done the
 * text is the script's answer, otherwise it describes the error. Tables of small scripts cover how
 * arguments and answers are converted, which failures count as Load and which as Call, and what a
 * script can reach. Further tests show that no state passes from one evaluation to the next, that
 * time and memory limits stop runaway scripts, and that several threads can evaluate at once. No
 * server or network peer is involved, since scripts are passed in as text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "proxydetect/pac_eval.h"

using proxydetect::evaluatePac;
using proxydetect::PacEvalOptions;
using Stage = proxydetect::PacEvalResult::Stage;

namespace {

std::string returning(const std::string& expression) {
  // The expression stays on the same line as `return`, so a case starting with `{` is read as an
  // object literal and no semicolon is inserted before it.
  return "function FindProxyForURL(url, host) { return " + expression + "; }";
}

}  // namespace

TEST(PacEval, ArgumentsArriveAsValuesAndTheAnswerBecomesText) {
  struct Case {
    std::string script, host, answer;
  };
  // The array case shows the language's own conversion: its elements are joined with a comma,
  // giving "PROXY a:1,DIRECT" rather than a PAC list with semicolons.
  const Case cases[] = {
      // The host is a value, never source text: quotes and script fragments come back verbatim.
      {returning("host"), "'); throw 1; ('\\\"", "'); throw 1; ('\\\""},
      {returning("'[' + url + ']' + typeof url"), "h", "[]string"},
      {returning("host"), "https://svc.example:8443/v1", "https://svc.example:8443/v1"},
      // Non-text answers are converted by the language's rules.
      {returning("42"), "h", "42"},
      {returning("null"), "h", "null"},
      {returning("undefined"), "h", "undefined"},
      {returning("{ toString: function () { return 'PROXY p:1'; } }"), "h", "PROXY p:1"},
      {returning("['PROXY a:1', 'DIRECT']"), "h", "PROXY a:1,DIRECT"},
  };
  for (const auto& c : cases) {
    auto r = evaluatePac(c.script, c.host);
    EXPECT_EQ(r.stage, Stage::Done) << c.script << ": " << r.text;
    EXPECT_EQ(r.text, c.answer) << c.script;
  }
}

TEST(PacEval, ReportsWhichStageFailed) {
  struct Case {
    std::string script;
    Stage stage;
    std::string textPart;
  };
  // Load covers running the top-level code, Call covers everything after it. So `var x = 1;` loads
  // well and fails only when the absent function is called, and a toString that throws while the
  // answer is turned into text is still a Call failure.
  const Case cases[] = {
      {"function FindProxyForURL(url, host) {", Stage::Load, "SyntaxError"},
      {"throw new Error('broken at load');", Stage::Load, "broken at load"},
      {"var x = 1;", Stage::Call, "TypeError"},  // no FindProxyForURL at all
      {"function FindProxyForURL(url, host) { return nosuch(host); }", Stage::Call, "ReferenceError"},
      {"function FindProxyForURL(url, host) { throw 'plain text'; }", Stage::Call, "plain text"},
      {returning("{ toString: function () { throw new Error('no text'); } }"), Stage::Call, "no text"},
  };
  for (const auto& c : cases) {
    auto r = evaluatePac(c.script, "h");
    EXPECT_EQ(r.stage, c.stage) << c.script << ": " << r.text;
    EXPECT_NE(r.text.find(c.textPart), std::string::npos) << c.script << ": " << r.text;
  }
}

TEST(PacEval, EachEvaluationStartsFromAFreshEngine) {
  // If globals survived, the second run would find `calls` as a number and answer "2". The marker
  // left on Object.prototype would likewise make the third evaluation answer "string".
  const std::string script =
      "var calls = (typeof calls === 'number') ? calls + 1 : 1;"
      "function FindProxyForURL(url, host) { Object.prototype.marker = 'x'; return String(calls); }";
  EXPECT_EQ(evaluatePac(script, "h").text, "1");
  EXPECT_EQ(evaluatePac(script, "h").text, "1");
  EXPECT_EQ(evaluatePac(returning("typeof ({}).marker"), "h").text, "undefined");
}

TEST(PacEval, ScriptSeesNoHostFacilitiesBeyondTheHelpers) {
  // Joining the typeof results into one text checks them all in one evaluation, and a mismatch
  // shows by its position which name is defined.
  auto r = evaluatePac(returning("[typeof require, typeof print, typeof alert, typeof XMLHttpRequest, typeof "
                                 "process, typeof Duktape.modSearch, typeof load].join()"),
                       "h");
  EXPECT_EQ(r.text, "undefined,undefined,undefined,undefined,undefined,undefined,undefined");
}

// A runaway script costs one failed evaluation, bounded in time and memory, whatever it does.
TEST(PacEval, RunawayScriptsAreStopped) {
  struct Case {
    std::string name, script;
    Stage stage;
    std::string textPart;
  };
  // The nested quantifiers can split the run of a's in exponentially many ways, and the final b
  // makes every split fail, so a backtracking matcher tries them all.
  const std::string catastrophic =
      "/^(a+)+$/.test('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab')";
  // An empty textPart is found in any text, so those cases fix only the stage and leave the
  // message open. The glob case doubles 'a' 22 times to 4194304 characters before matching, so the
  // time goes into a helper call rather than script code.
  const Case cases[] = {
      {"endless loop", "function FindProxyForURL(u, h) { while (true) {} }", Stage::Call,
       "execution timeout"},
      {"loop that swallows the timeout",
       "function FindProxyForURL(u, h) { while (true) { try { while (true) {} } catch (e) {} } }",
       Stage::Call, "execution timeout"},
      {"endless recursion caught and retried",
       "function f() { return f(); } function FindProxyForURL(u, h) { while (true) { try { f(); } catch (e) "
       "{} } }",
       Stage::Call, "execution timeout"},
      {"catastrophic regular expression", "function FindProxyForURL(u, h) { return " + catastrophic + "; }",
       Stage::Call, ""},
      {"catastrophic regular expression in a catching loop",
       "function FindProxyForURL(u, h) { while (true) { try { " + catastrophic + "; } catch (e) {} } }",
       Stage::Call, "execution timeout"},
      {"doubling string", "function FindProxyForURL(u, h) { var s = 'x'; while (true) { s = s + s; } }",
       Stage::Call, ""},
      {"growing array",
       "function FindProxyForURL(u, h) { var a = []; while (true) { a.push({ v: a.length }); } }",
       Stage::Call, ""},
      {"huge glob",
       "function FindProxyForURL(u, h) { var s = 'a'; while (s.length < 1 << 22) s += s;"
       " while (true) shExpMatch(s, '*a*a*a*a*a*a*b'); }",
       Stage::Call, "execution timeout"},
      {"endless loop at load time", "while (true) {}", Stage::Load, "execution timeout"},
  };
  for (const auto& c : cases) {
    PacEvalOptions options;
    // Both limits are set low so that the cases end quickly: 300 ms for the endless loops and 16
    // MiB for the scripts that keep allocating.
    options.timeout = std::chrono::milliseconds(300);
    options.memoryLimit = 16u * 1024u * 1024u;
    auto started = std::chrono::steady_clock::now();
    auto r = evaluatePac(c.script, "h", options);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.stage, c.stage) << c.name << ": " << r.text;
    EXPECT_NE(r.text.find(c.textPart), std::string::npos) << c.name << ": " << r.text;
    // Generous bound: the point is "stops", not how fast (the suite may share slow cores).
    EXPECT_LT(took, std::chrono::seconds(20)) << c.name;
  }
}

TEST(PacEval, EnginesRunConcurrently) {
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock. The elements are read only after the joins.
  std::vector<std::string> answers(8);
  for (size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&answers, i] {
      answers[i] = evaluatePac(returning("'PROXY p' + host + ':1'"), std::to_string(i)).text;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], "PROXY p" + std::to_string(i) + ":1");
}
