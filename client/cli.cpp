#include "client/cli.h"

#include <CLI/CLI.hpp>

#include <sstream>

#include "client/config.h"
#include "config_apply.h"
#include "flag_environment.h"
#include "help_format.h"
#include "monitor/api_token.h"
#include "netio/destination_policy.h"
#include "proxydetect/proxy_auth.h"
#include "settings.h"

namespace client {
namespace {

// "/usr/bin/darorod" gives "darorod"; a name without a slash comes back whole.
std::string baseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const std::string kCloudHelp = "Cloud url, for example: " + std::string(kExampleCloud);

// The pointers refer to subcommands owned by `app`, and `helpTopic` is bound to an option by
// reference, so a table has to stay in place from buildTable until parsing and help are done.
struct Table {
  CLI::App app;
  CLI::App* start = nullptr;
  CLI::App* stop = nullptr;
  CLI::App* doctor = nullptr;
  CLI::App* status = nullptr;
  CLI::App* help = nullptr;
  std::vector<std::string> helpTopic;
};

// An empty placeholder leaves CLI11's own type name in the help. The option is returned so that
// callers can chain envname, required or group.
CLI::Option* textFlag(CLI::App* cmd, const std::string& names, std::string& var, const std::string& help,
                      const std::string& placeholder) {
  auto* opt = cmd->add_option(names, var, help);
  if (!placeholder.empty()) opt->type_name(placeholder);
  return opt;
}

CLI::Option* switchFlag(CLI::App* cmd, const std::string& shortName, const std::string& name, bool& var,
                        const std::string& help) {
  // "f" and "foreground" give "-f,--foreground,!--no-foreground"; CLI11 reads the "!" as a
  // spelling that sets the flag to false. With no short name the list starts at "--".
  std::string names = shortName.empty() ? "" : "-" + shortName + ",";
  names += "--" + name + ",!--no-" + name;
  auto* opt = cmd->add_flag(names, var, help);
  // Taken from the variable as it is when the table is built, so the help shows the default set
  // elsewhere and has no second copy of it.
  opt->default_str(var ? "True" : "False");
  return opt;
}

// --outgoingproxyauth on start and doctor; the environment variable lets scripts set it once.
void proxyAuthFlag(CLI::App* cmd, std::string& var) {
  textFlag(
      cmd, "--outgoingproxyauth", var,
      "Outgoing proxy authentication scheme: basic, negotiate (Kerberos), ntlm, or any (the strongest the "
      "proxy offers) (optional, default: basic)",
      "<scheme>")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            if (proxydetect::parseProxyAuth(value)) return "";
            return "unknown proxy authentication scheme '" + value + "' (use basic, negotiate, ntlm or any)";
          },
          "", "proxy authentication scheme"));
}

// The same on start and doctor, so a doctor run tries exactly what a start would trust.
void caFileFlag(CLI::App* cmd, std::string& var) {
  textFlag(cmd, "--cacert", var,
           "Extra trusted CA certificates (PEM file), added to the system roots for the service, PAC "
           "downloads and the local proxy's TLS upstreams, e.g. a TLS-inspecting proxy's CA (optional)",
           "<file>");
}

// --config on start and doctor: one file may serve both, each taking the keys it knows.
void configFileFlag(CLI::App* cmd, const Table& t) {
  cmd->add_option_function<std::string>(
         "--config",
         [cmd, sharing = std::vector<const CLI::App*>{t.start, t.doctor}](const std::string& path) {
           // Runs after the command line and the environment are in, before the required flags are
           // checked, so the file fills in what neither gave. Help is shown whatever the file holds.
           if (cmd->get_help_ptr()->count() == 0) applyConfigFile(cmd, sharing, path);
         },
         "Read options from this YAML file, one per line under its long name (e.g. cloudurl: mycloud); "
         "the command line and the environment win over it. A file holding securitytoken or "
         "outgoingproxypass must be readable by its owner only (mode 0600)")
      ->type_name("<file>");
}

// The same on start and status: the token the API wants, and the token `status` sends. The file
// is read once the command line is parsed (checkParsed); the token itself is never given.
void apiTokenFileFlag(CLI::App* cmd, std::string& var, const std::string& help) {
  textFlag(cmd, "--api-token-file", var, help, "<file>");
}

// --allow-hosts and --deny-hosts: an entry that does not parse is a usage error that names it.
void hostListFlag(CLI::App* cmd, const std::string& names, std::string& var, const std::string& help) {
  textFlag(cmd, names, var, help, "<host,...>")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string { return netio::DestinationPolicy::check(value).message(); },
          "", "host list"));
}

void buildTable(Table& t, const std::string& program) {
  // Before the commands are added: they take the formatter of the application.
  t.app.formatter(std::make_shared<HelpFormatter>());
  t.app.name(program);
  t.app.description("Quentra Darorod, Version " + VERSION);
  t.app.set_version_flag("--version", VERSION, "Show application version.");
  t.app.set_help_flag("-h,--help", "Show context-sensitive help.");
  t.app.require_subcommand(0, 1);

  // Declared in this order so the help lists them so.
  t.start = t.app.add_subcommand("start", "Start Quentra Darorod session");
  t.stop = t.app.add_subcommand("stop", "Terminates existing Quentra Darorod sessions");
  t.doctor = t.app.add_subcommand("doctor", "Run connectivity tests");
  t.status = t.app.add_subcommand("status", "Show the state of a running session (needs its --api-address)");
  t.help = t.app.add_subcommand("help", "Show help.");
  t.help->add_option("command", t.helpTopic, "Show help on command.");

  CLI::App* s = t.start;
  configFileFlag(s, t);
  textFlag(s, "--backgroundinfo", backgroundInfo, "Used internally to pass serialized objects", "")
      ->envname("BACKGROUNDINFO")
      ->group("");
  textFlag(s, "--uid", uid, "Used internally to pass UID", "")->group("");
  textFlag(s, "-c,--cloudurl", cloudUrl, kCloudHelp, "<cloud>")->required();
  // The token may come from the environment instead, so it need not sit on a command line.
  textFlag(s, "-s,--securitytoken", securityToken, "Security token", "<securitytoken>")
      ->envname("DAROROD_SECURITY_TOKEN")
      ->required();
  switchFlag(s, "f", "foreground", foreground, "Run in foreground mode");
  switchFlag(s, "l", "proxylog", logProxy, "Enable proxy logging");
  switchFlag(s, "v", "verbose", verbose, "Enable verbose logging");
  switchFlag(s, "t", "skiptests", skipConnectivity, "Skip connectivity tests");
  textFlag(s, "--logfile", logPath, "Log file full name (full PATH and filename)", "<full path>");
  textFlag(s, "--log-format", logFormat,
           "Log line format on the console and in the log file: text, or json for one JSON object per line "
           "(optional, default: text)",
           "<format>")
      ->check(CLI::IsMember({"text", "json"}));
  switchFlag(s, "d", "disable-proxy-detect", disableProxyDetect, "Disable auto proxy detection");
  switchFlag(s, "p", "disable-pac-proxy", disablePacProxy, "Disable pac proxy");
  textFlag(s, "--bridgeproxyip", bridgeProxyIp, "Bridging proxy ip (optional)", "<ip>");
  textFlag(s, "--bridgeproxyport", bridgeProxyPort, "Bridging proxy port (optional)", "<port>");
  textFlag(s, "--outgoingproxyip", outgoingProxyIp, "Outgoing proxy ip (optional)", "<ip>");
  textFlag(s, "--outgoingproxyport", outgoingProxyPort, "Outgoing proxy port (optional)", "<port>");
  textFlag(s, "--outgoingproxyuser", outgoingProxyUsername, "Outgoing proxy username (optional)",
           "<username>");
  textFlag(s, "--outgoingproxypass", outgoingProxyPassword, "Outgoing proxy password (optional)",
           "<password>")
      ->envname("DAROROD_OUTGOING_PROXY_PASSWORD");
  proxyAuthFlag(s, outgoingProxyAuth);
  textFlag(s, "-B,--blockeddomains", blockedDomains,
           "Domains to block, comma-separated list of domains to block (optional)", "<domain1,domain2>");
  s->add_option("-C,--bdstatuscode", bdStatusCode,
                "HTTP status code returned for blacklisted domains, optional (default: 403)")
      ->type_name("<status_code>")
      ->default_str("403");
  textFlag(s, "-D,--directdomains", directDomains,
           "Direct connection, comma-separated list of domains for direct connection (optional)",
           "<domain1,domain2>");

  textFlag(s, "--api-address", apiAddress,
           "Serve the read-only monitoring API (/readyz, /healthz, /info, /metrics) on this address; port 0 "
           "picks a free port (optional)",
           "<host:port>")
      ->envname("DAROROD_API_ADDRESS");
  textFlag(s, "--ready-file", readyFile,
           "Write a JSON file here once the session is up; removed when it ends (optional)", "<path>");
  caFileFlag(s, caFile);
  s->add_option("--tunnel-idle-timeout", tunnelIdleTimeout,
                "Close a local proxy tunnel (CONNECT or a request under way) after this many seconds without "
                "data either way; 0 never closes one (optional, default: 3600)")
      ->type_name("<seconds>")
      ->default_str("3600")
      ->check(CLI::Range(int64_t{0}, int64_t{365} * 24 * 3600).description(""));
  s->add_option("--drain-timeout", drainTimeout,
                "On SIGTERM or stop, cancel the remote forwards and let open connections finish for up to "
                "this many seconds before ending; a second signal ends at once (optional, default: 0, end at "
                "once)")
      ->type_name("<seconds>")
      ->default_str("0")
      ->check(CLI::Range(int64_t{0}, int64_t{24} * 3600).description(""));
  apiTokenFileFlag(
      s, apiTokenFile,
      "Answer /info and /metrics of the monitoring API only to requests with the token in this file "
      "(Authorization: Bearer); the file must be private to its owner (optional)");
  hostListFlag(s, "--allow-hosts", allowHosts,
               "Hosts the lab may reach through the local proxy, comma-separated: names, *.domain wildcards, "
               "address ranges such as 10.0.0.0/8 (optional, default: all)");
  hostListFlag(
      s, "--deny-hosts", denyHosts,
      "Hosts the lab may not reach through the local proxy, as for --allow-hosts; wins over it (optional)");

  CLI::App* q = t.status;
  textFlag(q, "--api-address", statusApiAddress, "Address of the session's monitoring API", "<host:port>")
      ->envname("DAROROD_API_ADDRESS")
      ->required();
  switchFlag(q, "", "json", statusJson, "Print the session's JSON description as it is");
  apiTokenFileFlag(q, statusApiTokenFile, "Send the token in this file to the monitoring API (optional)");

  CLI::App* p = t.stop;
  switchFlag(p, "v", "verbose", stopVerbose, "Enable verbose logging");
  switchFlag(p, "d", "disable-proxy-detect", stopDisableProxyDetect, "Disable auto proxy detection");

  CLI::App* d = t.doctor;
  configFileFlag(d, t);
  textFlag(d, "-c,--cloudurl", doctorCloudUrl, kCloudHelp, "<cloud>")->required();
  textFlag(d, "-s,--securitytoken", doctorSecurityToken, "Security token", "<securitytoken>")
      ->envname("DAROROD_SECURITY_TOKEN")
      ->required();
  switchFlag(d, "d", "disable-proxy-detect", doctorDisableProxyDetect, "Disable auto proxy detection");
  textFlag(d, "--outgoingproxyip", doctorOutgoingProxyIp, "Outgoing proxy ip (optional)", "<ip>");
  textFlag(d, "--outgoingproxyport", doctorOutgoingProxyPort, "Outgoing proxy port (optional)", "<port>");
  textFlag(d, "--outgoingproxyuser", doctorOutgoingProxyUsername, "Outgoing proxy username (optional)",
           "<username>");
  textFlag(d, "--outgoingproxypass", doctorOutgoingProxyPassword, "Outgoing proxy password (optional)",
           "<password>")
      ->envname("DAROROD_OUTGOING_PROXY_PASSWORD");
  proxyAuthFlag(d, doctorOutgoingProxyAuth);
  switchFlag(d, "v", "verbose", doctorVerbose, "Enable verbose logging");
  caFileFlag(d, doctorCaFile);
  switchFlag(d, "", "measure", doctorMeasure,
             "Also time each node's connection stage by stage, its keep-alive round trip and upload rate");

  for (CLI::App* cmd : {t.start, t.stop, t.doctor, t.status}) {
    // The help groups come from the table in help_format.cpp; an option not named there shows
    // under "Other options".
    assignHelpGroups(cmd);
    cmd->preparse_callback([cmd](std::size_t) { readFlagsFromEnvironment(cmd); });
  }
  for (CLI::App* cmd : {t.start, t.doctor})
    cmd->footer(
        "Every option may also be set in the environment variable shown with it, or under its long name\n"
        "in the YAML file of --config. The command line wins over the environment, the environment over\n"
        "the file.");
}

// Follows the topic words from the top as far as they name commands. "help start" describes start,
// while "help nosuch" and an empty topic both give the general help.
std::string helpFor(Table& t, const std::vector<std::string>& topic) {
  CLI::App* target = &t.app;
  std::string prefix = t.app.get_name();
  for (const auto& name : topic) {
    CLI::App* sub = nullptr;
    try {
      // CLI11 throws for an unknown name instead of returning null; the catch turns that into the
      // end of the walk.
      sub = target->get_subcommand(name);
    } catch (const CLI::Error&) {
      sub = nullptr;
    }
    if (!sub) break;
    target = sub;
    // The prefix becomes the program part of the usage line, such as "darorod start".
    prefix += " " + sub->get_name();
  }
  // Formatted directly: App::help would describe the selected "help" command itself.
  return target->get_formatter()->make_help(target, prefix, CLI::AppFormatMode::Normal);
}

// What the parsed flags hold that the parser cannot check alone: the token files are read (once;
// the tokens are kept, the files not read again), and a destination policy needs the local proxy.
std::string checkParsed(Command command) {
  auto readToken = [](const std::string& path, std::string& token) -> std::string {
    token.clear();
    if (path.empty()) return "";
    auto read = monitor::readApiToken(path);
    if (!read) return read.error().message();
    token = std::move(read).value();
    return "";
  };
  if (command == Command::Start) {
    if (auto err = readToken(apiTokenFile, apiToken); !err.empty()) return err;
    auto policy = netio::DestinationPolicy::parse(allowHosts, denyHosts);
    if (policy && !policy->empty() && (!bridgeProxyIp.empty() || !bridgeProxyPort.empty()))
      return "--allow-hosts and --deny-hosts need the local proxy, which --bridgeproxyip and "
             "--bridgeproxyport "
             "replace";
  }
  if (command == Command::Status) return readToken(statusApiTokenFile, statusApiToken);
  return "";
}

}  // namespace

// Command::None gives an empty string. There is no default label, so a compiler that checks enum
// switches can point out a command added later.
std::string commandName(Command c) {
  switch (c) {
    case Command::Start:
      return "start";
    case Command::Stop:
      return "stop";
    case Command::Doctor:
      return "doctor";
    case Command::Status:
      return "status";
    case Command::None:
      break;
  }
  return "";
}

// Nothing is parsed, so the empty topic gives the general help.
std::string usageText(const std::string& program) {
  Table t;
  buildTable(t, program);
  return helpFor(t, {});
}

ParseOutcome parseCommandLine(const std::vector<std::string>& argv) {
  ParseOutcome outcome;
  const std::string program = argv.empty() ? "darorod" : argv[0];
  Table t;
  buildTable(t, program);

  std::vector<const char*> cargv;
  cargv.reserve(argv.size());
  for (const auto& a : argv) cargv.push_back(a.c_str());
  auto parseError = [&](const std::string& what) {
    outcome.exit = true;
    outcome.status = 1;
    outcome.stderrText = baseName(program) + ": error: " + what + ", try --help\n";
    return outcome;
  };
  try {
    t.app.parse(static_cast<int>(cargv.size()), cargv.data());
  } catch (const CLI::CallForHelp&) {
    outcome.exit = true;
    outcome.stderrText = t.app.help();
    return outcome;
  } catch (const CLI::CallForAllHelp&) {
    outcome.exit = true;
    outcome.stderrText = t.app.help("", CLI::AppFormatMode::All);
    return outcome;
  } catch (const CLI::CallForVersion&) {
    outcome.exit = true;
    outcome.stderrText = VERSION + "\n";
    return outcome;
  } catch (const CLI::ParseError& e) {
    return parseError(e.what());
  }

  if (t.help->parsed()) {
    outcome.exit = true;
    outcome.stderrText = helpFor(t, t.helpTopic);
    return outcome;
  }
  if (t.start->parsed()) {
    outcome.command = Command::Start;
  } else if (t.stop->parsed()) {
    outcome.command = Command::Stop;
  } else if (t.doctor->parsed()) {
    outcome.command = Command::Doctor;
  } else if (t.status->parsed()) {
    outcome.command = Command::Status;
  } else {
    return parseError("command not specified");
  }
  if (auto err = checkParsed(outcome.command); !err.empty()) return parseError(err);
  return outcome;
}

}  // namespace client
