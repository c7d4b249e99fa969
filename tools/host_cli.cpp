/*
 * Turns the command line into an Options that the commands read, or into an exit status when no
 * command is to run. ParseCommandLine builds a CLI11 app on its stack, and the Add functions bind
 * options straight to fields of the caller's Options, so parsing fills them in place. Each
 * subcommand registers a callback that records the chosen command; those of clone and qualify also
 * note whether a source datastore was given. Values that depend on both global and subcommand
 * options are settled after the parse. StandardOutputWritten stands apart: it is called after an
 * answer was printed, to learn whether it arrived.
 */
#include "host_cli.h"

#include <errno.h>
#include <stdio.h>

#include <CLI/CLI.hpp>

#include <string>
#include <system_error>

#include "cli_numbers.h"
#include "zandonfs_version.h"

namespace zandonfs::host {

namespace {

const char kDescription[] = "zandonfs-host drives a NAS offload plug-in as the hypervisor host does: it loads the\n"
                            "library, starts a session for the datastore named below and runs one primitive on it.\n"
                            "File names are the host's paths under the datastore's local mount point (--mount);\n"
                            "the plug-in maps them onto the export, so the files need not exist on this machine.";

const char kFooter[] = "\nExamples:\n"
                       "  zandonfs-host --appliance 127.0.0.1 --export /vol1 --mount /mnt/ds1 support\n"
                       "  zandonfs-host --appliance nas1 --export /vol1 --mount /ds1 statx --json /ds1/vm/disk.img\n"
                       "  zandonfs-host --appliance nas1 --export /vol1 --mount /ds1 clone /ds1/a.img /ds1/b.img\n"
                       "  zandonfs-host --appliance nas1 --export /vol1 --mount /ds1 doctor\n"
                       "  zandonfs-host --appliance nas1 --export /vol1 --mount /ds1 qualify --json-file report.json\n"
                       "\nOutput:\n"
                       "  Every command takes --json: one JSON document on standard output, also on failure, with\n"
                       "  command, ok, exitStatus, appliance, export, mount, the command's own fields, and error:\n"
                       "  null, or code, codeName, message and the plug-in's log lines. Without --json a failure is\n"
                       "  printed as \"error: VIX_E_... (N): ...\" on standard error, after the plug-in's log lines.\n"
                       "  Ctrl-C during clone or reserve cancels at the next progress check (VIX_E_CANCELLED).\n"
                       "\nExit status:\n"
                       "  0    success; doctor: every step passed; qualify: no case failed\n"
                       "  1    the plug-in or an operation failed, a doctor step or a qualify case failed, or the\n"
                       "       output could not be written\n"
                       "  2    usage error: the command line was refused before anything ran\n"
                       "  130  interrupted (Ctrl-C): a destination the clone had created was removed";

// These belong to the app itself, so the required ones must be given for doctor and qualify too.
// Thanks to fallthrough in ParseCommandLine they may stand before or after the command word.
void
AddDataStoreOptions(CLI::App &app, Options &o)
{
   app.add_option(
      "--plugin", o.plugin,
      "Plug-in library to load (default: the one beside this tool, else the installed " ZANDONFS_HOST_INSTALLED_PLUGIN
      ", else the one built with it)");
   app.add_flag("-v,--verbose", o.verbose, "Show the plug-in's log lines as they come (failures always show them)");
   app.add_flag("-q,--quiet", o.quiet, "No progress meter and no notes; errors are still shown");
   app.add_option("--appliance", o.dataStore.appliance, "Network name or address of the storage appliance")->required();
   app.add_option("--export", o.dataStore.exportPath, "Path of the datastore's export on the appliance")->required();
   app.add_option("--mount", o.dataStore.mount, "The host's local mount point of the datastore")->required();
   app.add_option("--fs-type", o.dataStore.fsType, "File-system type of the datastore (NFS or NFS41)")
      ->capture_default_str();
   app.add_option("--fs-version", o.dataStore.fsVersion, "File-system version (only logged)")->capture_default_str();
   // The upper bound works out to 86,400,000 ms, one day, and 0 lies outside the range. Whether
   // the option was given at all is kept separately in hasTimeout.
   app.add_option("--timeout-ms", o.timeoutMS, "Session timeout in milliseconds (default: the plug-in's own)")
      ->transform(WholeNumber(1, uint64_t{24} * 3600 * 1000))
      ->type_name("MS");
}

void
AddProgressOption(CLI::App &cmd, Options &o)
{
   // default_str sets only what the help shows; the value used without the option is the
   // initializer of progressStep in Options. The two must be changed together. The range starts at
   // 0 because 0 has a meaning of its own here.
   cmd.add_option("--progress-step", o.progressStep,
                  "Bytes between progress reports (the record's updateBytes; suffixes k, M, G = 1024^n); "
                  "0 turns reports, and Ctrl-C cancellation, off")
      ->transform(SizeValue(0, UINT64_MAX))
      ->type_name("SIZE")
      ->default_str("128M");
}

/* The same --json on every command: one document on standard output (json_report.h). */
void
AddJsonFlag(CLI::App &cmd, Options &o)
{
   cmd.add_flag("--json", o.json, "Print one JSON document on standard output instead of the text, also on failure");
}

void
AddSupport(CLI::App &app, Options &o)
{
   auto *cmd = app.add_subcommand("support", "Ask whether the appliance offloads a primitive on this datastore");
   // These words have to match the names in kPrimitives (host_commands.cpp), which RunSupport
   // compares them with. A word accepted here without a row there would query nothing and still
   // end as a success.
   cmd->add_option("primitive", o.support, "clone, reserve, statx or all")
      ->check(CLI::IsMember({"clone", "reserve", "statx", "all"}))
      ->capture_default_str();
   AddJsonFlag(*cmd, o);
   // CLI11 runs this callback inside parse(), so command is set by the time ParseCommandLine reads
   // the result. Capturing o by reference holds because the app does not outlive that call.
   cmd->callback([&o] { o.command = Command::Support; });
}

void
AddStatX(CLI::App &app, Options &o)
{
   auto *cmd = app.add_subcommand("statx", "Show a file's total, allocated and unique bytes");
   cmd->add_option("file", o.file, "Host path of the file, under --mount")->required();
   AddJsonFlag(*cmd, o);
   cmd->callback([&o] { o.command = Command::StatX; });
}

void
AddReserve(CLI::App &app, Options &o)
{
   auto *cmd = app.add_subcommand("reserve", "Have the appliance zero-fill and allocate a file over its whole length");
   cmd->add_option("file", o.file, "Host path of the file, under --mount")->required();
   AddProgressOption(*cmd, o);
   AddJsonFlag(*cmd, o);
   cmd->callback([&o] { o.command = Command::Reserve; });
}

void
AddClone(CLI::App &app, Options &o)
{
   auto *cmd = app.add_subcommand("clone", "Clone a file on the appliance, lazily or by a server-side copy");
   cmd->add_option("src", o.src, "Host path of the source file")->required();
   cmd->add_option("dst", o.dst, "Host path of the destination file, under --mount")->required();
   cmd->add_flag("--lazy", o.lazy, "Ask for a lazy (copy-on-write) clone where the appliance offers one");
   // Kept as a pointer so that --force can exclude it: giving both is a usage error. Giving
   // neither still guards, through CloneFlags.
   auto *guarded = cmd->add_flag("--guarded", o.guarded, "Fail if the destination exists (the default unless --force)");
   cmd->add_flag("--force", o.force, "Overwrite an existing destination")->excludes(guarded);
   cmd->add_flag("--require-lazy", o.requireLazy,
                 "A lazy clone or nothing: fail, creating nothing, where the appliance offers only a full copy");
   cmd->add_flag("--dry-run", o.dryRun, "Resolve both names only; copy nothing");
   cmd->add_flag("--skip-zeroes", o.skipZeroes, "Let the appliance leave zero regions unwritten");
   AddProgressOption(*cmd, o);
   AddJsonFlag(*cmd, o);
   auto *srcExport = cmd->add_option("--src-export", o.srcDataStore.exportPath,
                                     "Export of the source's datastore, for a clone across datastores");
   auto *srcMount = cmd->add_option("--src-mount", o.srcDataStore.mount, "Local mount point of the source's datastore");
   auto *srcAppliance = cmd->add_option("--src-appliance", o.srcDataStore.appliance,
                                        "Appliance of the source's datastore (default: --appliance)");
   // An export and its mount point come as a pair, so either one alone is refused. --src-appliance
   // needs the export, and through it the mount.
   srcExport->needs(srcMount);
   srcMount->needs(srcExport);
   srcAppliance->needs(srcExport);
   // The pointer srcExport is captured by value because the variable ends with this function,
   // while the option it points to belongs to the app. --require-lazy switches lazy on, so that
   // CloneFlags asks for the lazy clone RunClone then insists on.
   cmd->callback([&o, srcExport] {
      o.command = Command::Clone;
      o.lazy = o.lazy || o.requireLazy;
      o.hasSrcDataStore = srcExport->count() > 0;
   });
}

void
AddDoctor(CLI::App &app, Options &o)
{
   auto *cmd =
      app.add_subcommand("doctor", "Check, step by step, what a session needs: the name, rpcbind, the NFS and MOUNT "
                                   "registrations, NULL, the offload probe, which server holds each NFS and MOUNT "
                                   "version, MOUNT of the export, the root's extended lookup, then the plug-in's "
                                   "StartSession and SupportStatus; the first failing step "
                                   "is named with its usual causes");
   // The field is a double, so fractions such as 0.5 are accepted. capture_default_str takes the
   // help's default from the field itself, so this one is stated in a single place.
   cmd->add_option("--step-timeout", o.stepTimeout,
                   "Seconds each step may take (also the session timeout, unless --timeout-ms is given)")
      ->check(CLI::Range(0.1, 600.0))
      ->capture_default_str();
   AddJsonFlag(*cmd, o);
   cmd->callback([&o] { o.command = Command::Doctor; });
}

void
AddQualify(CLI::App &app, Options &o)
{
   auto *cmd = app.add_subcommand(
      "qualify", "Run the plug-in's primitives against the appliance in a scratch directory of the export, which the "
                 "tool makes, fills and removes itself through NFS; print each case with PASS, FAIL or SKIP");
   // The ceiling is 4,294,967,295 bytes, so 4G (4,294,967,296) is one byte too many. With 128 MiB
   // chunks the default of 300M spans three: 128, 128 and 44 MiB.
   cmd->add_option("--size", o.size,
                   "Size of the sparse test file that is cloned (suffixes k, M, G = 1024^n); over 128M for the "
                   "multi-chunk clone and the cancellation")
      ->transform(SizeValue(1, kMaxQualifySize))
      ->type_name("SIZE")
      ->default_str("300M");
   cmd->add_option("--reserve-size", o.reserveSize, "Size of the sparse file that is reserved (suffixes k, M, G)")
      ->transform(SizeValue(1, kMaxQualifySize))
      ->type_name("SIZE")
      ->default_str("8M");
   AddJsonFlag(*cmd, o);
   cmd->add_option("--json-file", o.jsonFile, "Also write the JSON document to FILE")->type_name("FILE");
   cmd->add_option("--call-timeout", o.callTimeout, "Seconds each of the tool's own NFS calls may take")
      ->check(CLI::Range(0.1, 600.0))
      ->capture_default_str();
   auto *srcExport =
      cmd->add_option("--src-export", o.srcDataStore.exportPath, "A second export, for a clone across datastores");
   auto *srcMount = cmd->add_option("--src-mount", o.srcDataStore.mount, "Local mount point of the second export");
   srcExport->needs(srcMount);
   srcMount->needs(srcExport);
   cmd->callback([&o, srcExport] {
      o.command = Command::Qualify;
      o.hasSrcDataStore = srcExport->count() > 0;
   });
}

/* A first word that names no command: says so with the list, rather than "A subcommand is required". */
bool
UnknownCommand(const CLI::App &app, std::ostream &err)
{
   // A command was recognised, so the error lies elsewhere and CLI11's own message is the one to
   // show.
   if (!app.get_subcommands().empty()) {
      return false;
   }
   // remaining() holds the words the parse could not place. One that starts with '-' is an option
   // rather than a command, and is left to CLI11 too.
   std::vector<std::string> rest = app.remaining();
   if (rest.empty() || rest[0].empty() || rest[0][0] == '-') {
      return false;
   }
   std::string names;
   // The empty filter matters: get_subcommands() returns the commands that were parsed, none at
   // this point, while get_subcommands({}) returns those registered. The text becomes "support,
   // statx, reserve, clone, doctor, qualify".
   for (const CLI::App *cmd : app.get_subcommands({})) {
      names += (names.empty() ? "" : ", ") + cmd->get_name();
   }
   err << "unknown command '" << rest[0] << "': the commands are " << names << "\n"
       << "Run with --help or --help-all for more information.\n";
   return true;
}

}  // namespace

// Guarding is the default and only --force lifts it: no options give GUARDED alone, --lazy gives
// GUARDED and LAZY, and --force --lazy gives LAZY alone.
uint32_t
Options::CloneFlags() const
{
   uint32_t flags = 0;
   flags |= guarded || !force ? VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED : 0;
   flags |= lazy ? VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_LAZY : 0;
   flags |= dryRun ? VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN : 0;
   flags |= skipZeroes ? VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SKIPZEROES : 0;
   return flags;
}

bool
StandardOutputWritten(const std::string &last)
{
   // A failed write leaves the error flag set but drops what was buffered, and its reason is soon lost: it is
   // known here when this write or this flush fails, not when an earlier one did.
   errno = 0;
   // With the default empty string this compares 0 with 0, so the call goes straight on to the
   // flush.
   bool written = fwrite(last.data(), 1, last.size(), stdout) == last.size();
   // The flush is skipped after a short write, so errno still belongs to the write that failed
   // when it is saved on the next line, before other calls can change it.
   written = written && fflush(stdout) == 0;
   const int error = written ? 0 : errno;
   // ferror catches a write that failed earlier, even if this one went through. In that case error
   // is 0 and the message is printed without a reason.
   if (written && ferror(stdout) == 0) {
      return true;
   }
   const std::string reason = error != 0 ? ": " + std::system_category().message(error) : "";
   fprintf(stderr, "error: cannot write the standard output%s\n", reason.c_str());
   return false;
}

int
ParseCommandLine(int argc, const char *const *argv, Options &options, std::ostream &out, std::ostream &err)
{
   CLI::App app(kDescription, "zandonfs-host");
   app.footer(kFooter);
   app.set_version_flag("--version", "zandonfs-host " ZANDONFS_VERSION " (" ZANDONFS_BUILD_WIDTH ")",
                        "Print the version and the build's width, and exit");
   // The manual page is made from this: every command's options in one text.
   app.set_help_all_flag("--help-all", "Print this help with every command's options, and exit");
   // Subcommands copy this setting from their parent when they are created, so it has to come
   // before the Add functions. Otherwise "clone a b --export /vol1" would not find --export.
   app.fallthrough();
   app.require_subcommand(1);
   AddDataStoreOptions(app, options);
   AddSupport(app, options);
   AddStatX(app, options);
   AddReserve(app, options);
   AddClone(app, options);
   AddDoctor(app, options);
   AddQualify(app, options);
   try {
      app.parse(argc, argv);
   } catch (const CLI::ParseError &e) {
      // --help and --version also arrive as a ParseError, not just mistakes. An unknown first word
      // is looked for before CLI11 prints, so that one message appears and not two.
      if (UnknownCommand(app, err)) {
         return kExitUsage;
      }
      int code = app.exit(e, out, err);
      // CLI11 has a nonzero code of its own for each kind of error; they are folded into
      // kExitUsage, and 0, for help or version, stays 0.
      return code == 0 ? kExitOk : kExitUsage;
   }
   options.hasTimeout = app.get_option("--timeout-ms")->count() > 0;
   // This waits until the parse is over because --appliance may follow the subcommand's options.
   // The source has no options for file-system type and version, so it takes those of the main
   // datastore.
   if (options.hasSrcDataStore) {
      if (options.srcDataStore.appliance.empty()) {
         options.srcDataStore.appliance = options.dataStore.appliance;
      }
      options.srcDataStore.fsType = options.dataStore.fsType;
      options.srcDataStore.fsVersion = options.dataStore.fsVersion;
   }
   // Negative, so it cannot be mistaken for one of the exit statuses, which start at 0.
   return -1;
}

}  // namespace zandonfs::host
