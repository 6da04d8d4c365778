// The admin tree: its commands, texts, argument rules and flags.
#include "src/cmd/admin.hpp"

#include "src/cmd/eth_settings.hpp"

namespace vyn::cmd {

using util::settings::FlagSpec;
using util::settings::Type;

// Builds the admin branch of the command tree: commands and groups hung under the root, their help
// texts, argument counts and flags. Each entry gives name, usage, short and long text, example,
// fewest and most arguments, and the run step, which is nullptr for a pure group. A flag is tied
// to a settings key, and the run steps read that key through the tool's registry, so a key changed
// here must change there too. The references returned by add serve as parents for later calls, so
// they must stay valid while the tree grows.
void AddAdminCommands(Tree& tree) {
  // Shared tail of the example texts. It has no leading space, so each text that uses it supplies
  // one before it.
  const std::string conn = "--ethurl http://localhost:8545 --keyfile <KEYSTORE-FILE> --passphrase <PASSPHRASE> --space ispcXXX";
  auto& admin = tree.add(tree.root(), {"admin", "admin", "admin only commands", "", "", 0, 0, nullptr});
  // The prefix "admin" must match the one the run steps pass to getEthUrl and getETHDefaults;
  // otherwise they would look up other settings.
  addETHDefaultFlags(tree, admin, "admin");

  // Children in name order, as the help lists them.
  auto& access = tree.add(admin, {"access", "access <qspaceId> <qlibId> <qId>", "Retrieve conk details", "",
                                  "vynhubcli admin access <qspaceId> <qlibId> <qId> --kms-privatekey-file <FILE>", 3, 3, runAccess});
  // runAccess refuses an empty value. The jwt create command has a flag of the same name under its
  // own key, so the two settings stay apart.
  tree.flag(access, FlagSpec{"fabric-url", 0, Type::Text, "http://127.0.0.1:8008", "content network url"}, "access.fabric_url");
  // The key can come from this flag or from the file flag below; runAccess hands both settings to
  // readSecret and stops if the result is empty. It also names kms-privatekey-file in its warning
  // about this flag, so renaming the file flag means changing that text as well.
  tree.flag(access, FlagSpec{"kms-privatekey", 0, Type::Text, "", "provide kms-privatekey"}, "access.kms_privatekey");
  tree.flag(access, FlagSpec{"kms-privatekey-file", 0, Type::Text, "", "file holding the kms private key"},
            "access.kms_privatekey_file");
  // Off by default: runAccess then prints a placeholder for the secret and symmetric keys, while
  // the public key and the clear block size appear either way. The placeholder quotes this flag's
  // name.
  tree.flag(access, FlagSpec{"show-secrets", 0, Type::Bool, false, "also print the secret and symmetric keys"},
            "access.show_secrets");

  auto& callRpc = tree.add(admin, {"call-rpc", "call-rpc <method name> <method params>", "Call RPC method, with optional signature",
                                   "", "vynhubcli admin call-rpc <vyn_XXX> <[param1,param2]> --ethurl http://localhost:8545 --space ispcXXX --append-sig "
                                       "--private-key-file <FILE>",
                                   2, 2,
                                   runCallRpc});
  // This key and server_packing carry no command prefix, unlike access.* or delete.*, so another
  // command should not take the same names for a different purpose.
  tree.flag(callRpc, FlagSpec{"append-sig", 0, Type::Bool, false, "append param signature to call"}, "append_sig");
  tree.flag(callRpc, FlagSpec{"server-packing", 0, Type::Bool, false, "use server convention for signature param packing"},
            "server_packing");

  // The word "versions" is an ordinary first argument, not a child command, so it counts towards
  // the two required arguments and reaches runDelete with the ID.
  auto& del = tree.add(admin, {"delete", "delete <versions> <ID>", "delete of blockchain objects - currently only object versions",
                               "delete of blockchain object - currently only object versions. currently deletes all but the 10 most recent version hashes from an Editable contract",
                               "vynhubcli admin delete versions ilibXXX " + conn, 2, 2, runDelete});
  // A text setting rather than a switch, with "true" as its default: a plain delete run has the
  // dry run on, and turning it off takes an explicit value.
  tree.flag(del, FlagSpec{"dry-run", 0, Type::Text, "true", "validate execution but perform no actions"}, "delete.dry_run");
  tree.flag(del, FlagSpec{"batch-delay", 0, Type::Int, 1, "seconds delay between batches"}, "delete.batch_delay");

  // The example passes - for both arguments, because words typed on a command line can show up in
  // the shell history and in the process list.
  auto& enc = tree.add(admin, {"encrypt-privatekey", "encrypt-privatekey <PRIVATE-KEY> <passphrase>", "encrypts private key",
                               "Encrypts private key.\nRequires private key and passphrase to encrypt it.\n"
                               "Sets scrypt N parameter to 16384 if --scryptn-light flag is set.\n"
                               "Either argument may be - to read it from the next line of standard input.\n",
                               "vynhubcli admin encrypt-privatekey - - --scryptn-light < <FILE WITH KEY AND PASSPHRASE LINES>", 2, 2,
                               runEncryptPrivatekey});
  tree.flag(enc, FlagSpec{"scryptn-light", 0, Type::Bool, false, "enable scry"}, "scryptn_light");

  auto& factory = tree.add(admin, {"factory", "factory", "contract factory management", "", "", 0, 0, nullptr});
  tree.add(factory, {"get", "get", "Retrieve existing content space factories and its version", "",
                     "vynhubcli admin factory get --ethurl http://localhost:8545 --space ispcXXX", 0, 0, runGetFactory});
  // The second argument is optional, hence 1 to 2: "set basecontentfactory" alone asks for a new
  // factory, while "set basecontentfactory 0xXXX" names an existing one.
  tree.add(factory, {"set", "set <factory_method> [factory_address]", "set factory methods to existing content space",
                     "Used to set new basefactory | baselibraryfactory | basecontentfactory | basecontentfactoryext | baseaccesswalletfactory | basegroupfactory OR\n"
                     "existing factory address to content space.",
                     "vynhubcli admin factory set basecontentfactory " + conn +
                         "\n  vynhubcli admin factory set basecontentfactory 0xXXX " + conn,
                     1, 2, runSetFactory});

  tree.add(admin, {"get-meta", "get-meta <metaId> <metaKey>", "get object metadata", "",
                   "vynhubcli admin get-meta <metaId> <metaKey> --ethurl http://localhost:8545 --space ispcXXX", 2, 2,
                   runGetMetadata});

  auto& jwt = tree.add(admin, {"jwt-config", "jwt-config", "jwt config", "", "", 0, 0, nullptr});
  auto& jwtCreate = tree.add(jwt, {"create", "create <group ID> <jwt-config-file>", "create and add jwt config to group id", "",
                                   "vynhubcli admin jwt-config create <group ID> <jwt-config-file> " + conn +
                                       " --kmsid <ikmsXXX> --fabric-url http://localhost:8008",
                                   2, 2, runCreateJWTVerifierConfig});
  tree.flag(jwtCreate, FlagSpec{"kmsid", 0, Type::Text, "", "vyn id format of KMS address"}, "jwt.kmsid");
  tree.flag(jwtCreate, FlagSpec{"fabric-url", 0, Type::Text, "http://127.0.0.1:8008", "content network url"}, "jwt.fabric_url");
  tree.add(jwt, {"decrypt", "decrypt <jwt>", "decrypt jwt config with key provided", "",
                 "vynhubcli admin jwt-config decrypt <jwt> --private-key-file <FILE>", 1, 1, runDecryptJWTVerifierConfig});

  // The node URL is the one required argument here; runListAcctBalance takes it from there and not
  // from the shared ethurl setting.
  auto& bal = tree.add(admin, {"list-account-balance", "list-account-balance <eth-url>",
                               "Get accounts with latest non-zero balance in the blockchain", "",
                               "vynhubcli admin list-account-balance http://localhost:8545 --output-file balances.txt --format table",
                               1, 1, runListAcctBalance});
  // An empty path sends the listing to standard output. A path that already exists is refused, not
  // overwritten.
  tree.flag(bal, FlagSpec{"output-file", 0, Type::Text, "", "output file path"}, "output_file", Bind::PreRun);
  // runListAcctBalance compares only with "csv"; other values produce the table.
  tree.flag(bal, FlagSpec{"format", 0, Type::Text, "table", "output format 'csv|table' "}, "format", Bind::PreRun);
  // Values below 1 are refused before the output file is created.
  tree.flag(bal, FlagSpec{"batch-size", 0, Type::Int, 1000, "batch request size for list-account-balance cmd"}, "batch_size");

  auto& pending = tree.add(admin, {"pending-commit", "pending-commit", "management of pending commits", "", "", 0, 0, nullptr});
  // Prints the pending hash, sends the clearing transaction, then prints the hash again. It needs
  // a key to sign with, whereas get only reads and needs just the node URL.
  tree.add(pending, {"clear", "clear <content ID>", "clear pending commit for given object", "",
                     "vynhubcli admin pending-commit clear iq__XXX --ethurl http://localhost:8545 --private-key-file <FILE>", 1, 1,
                     runPendingCommitClear});
  tree.add(pending, {"get", "get <content ID>", "get pending commit for given object", "",
                     "vynhubcli admin pending-commit get iq__XXX --ethurl http://localhost:8545", 1, 1, runPendingCommitGet});
  auto& watcher = tree.add(pending, {"watcher", "watcher", "retrieve pending commits not confirmed in blockchain over given range of blocks.",
                                     "\nRetrieve pending commits not confirmed in blockchain over given range of blocks.\n\n"
                                     "If --in <in-file> contains pending hash from previous run, it checks if those hashes\n"
                                     "has been confirmed. (format : json, from previous run)\n"
                                     "If --out <out-file> flag is provided, writes pending hashes list to the file <out-file>,\n"
                                     "which can be passed in next run.\n",
                                     "vynhubcli admin pending-commit watcher --from-block 1 --to-block 1000 --in pending.json --out pending.json --ethurl http://localhost:8545",
                                     0, 0, runPendingCommitWatcher});
  // Both ends of the range are included, so 1 to 1000 covers 1000 blocks. This value is not used
  // when from-time is given.
  tree.flag(watcher, FlagSpec{"from-block", 0, Type::Int64, 1, "start block number"}, "pending_commit_watcher.from_block");
  // 0 stands for the latest block, so the early check for an inverted range skips it and the check
  // is made once the real number is known.
  tree.flag(watcher, FlagSpec{"to-block", 0, Type::Int64, 0, "end block number, by default = latest block number"},
            "pending_commit_watcher.to_block");
  // May name the same file as --out, as in the example: the input is read before the output is
  // replaced, and a file that is still empty counts as no earlier hashes.
  tree.flag(watcher, FlagSpec{"in", 0, Type::Text, "", "path to input file with pending hashes"}, "pending_commit_watcher.in");
  // Besides this file the run writes a summary by sender next to it, and keeps a scan journal at
  // the same path plus ".progress" until it succeeds.
  tree.flag(watcher, FlagSpec{"out", 0, Type::Text, "", "path to output file"}, "pending_commit_watcher.out");
  // Takes the place of from-block: the node is asked which block belongs to this time. A date
  // alone means midnight UTC.
  tree.flag(watcher, FlagSpec{"from-time", 0, Type::Text, "", "start block time in RFC3339 format [YYYY-MM-DDThh:mm:ssZ] or [YYYY-MM-DD]"},
            "pending_commit_watcher.from_time");

  // Three or four arguments, the nonce being the optional last one. The first example passes nonce
  // 5, the second leaves it out.
  tree.add(admin, {"send-rawtx", "send-rawtx <to_address> <value> <gaslimit> [nonce]",
                   "create, broadcast and commit transaction to blockchain",
                   "create, broadcast and commit transaction to blockchain.\nRequires receiver address, value to be sent and tx gaslimit; the sender nonce is optional.\n"
                   "If 'nonce' argument is not provided, it is obtained from blockchain for the sender account.\n",
                   "vynhubcli admin send-rawtx 0xRECIPIENT 10ether 21000 5 " + conn +
                       "\n  vynhubcli admin send-rawtx 0xRECIPIENT 10ether 21000 --private-key-file <FILE> --ethurl http://localhost:8545 --space ispcXXX",
                   3, 4, runSendRawTx});
  tree.add(admin, {"set-meta", "set-meta <PATH/TO/INPUTFLE>", "bulk set metadata",
                   "accepts an input file with newline-delimited CSV rows: [meta object ID],[key],[value]",
                   "vynhubcli admin set-meta <PATH/TO/INPUTFLE> " + conn, 1, 1, runSetMetadata});
  tree.add(admin, {"tkt-redeem-count", "tkt-redeem-count <tenant-id> <otp-id>", "Get ticket redeem count", "",
                   "vynhubcli admin tkt-redeem-count <tenant-id> <otp-id> --private-key-file <FILE> --ethurl http://localhost:8545 --space ispcXXX",
                   2, 2, runTicketRedeemCount});
  // The second argument is needed only for checking the signature against an ID or address, hence
  // 1 to 2.
  tree.add(admin, {"token", "token <encoded token string> [ID or address for sig check]", "Inspect encoded auth token", "",
                   "vynhubcli admin token <scsj_4McQXXX> [ID or address for sig check]", 1, 2, runInspectToken});
  tree.add(admin, {"validate", "validate <wallet> <user ID>", "full validation of top-level blockchain objects - currently only wallet", "",
                   "vynhubcli admin validate wallet iusrXXX " + conn, 2, 2, runValidate});
}

}  // namespace vyn::cmd
