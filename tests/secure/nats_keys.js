// Test material made with the NATS project's own NKeys/JWT libraries and bcryptjs:
//   node nats_keys.js operator DIR   operator, system account, an account with JetStream and two
//                                    users' credentials: DIR/{operator.jwt,system.pub,system.jwt,
//                                    account.pub,account.jwt,service.creds,manager.creds}
//   node nats_keys.js nkey DIR NAME  a user NKey: DIR/NAME.nk (the seed), DIR/NAME.pub
//   node nats_keys.js bcrypt         the bcrypt hash of the password on standard input (cost 6:
//                                    each connect checks it, and the tests connect often)
"use strict";
const fs = require("fs");
const path = require("path");
const nkeys = require("nkeys.js");
const jwt = require("nats-jwt");
const bcrypt = require("bcryptjs");

const text = (bytes) => new TextDecoder().decode(bytes);

async function operator(dir) {
  const okp = nkeys.createOperator();
  const akp = nkeys.createAccount();
  const skp = nkeys.createAccount();
  const operatorJwt = await jwt.encodeOperator("vellgard-test", okp, { system_account: skp.getPublicKey() });
  const systemJwt = await jwt.encodeAccount("SYS", skp, {}, { signer: okp });
  const accountJwt = await jwt.encodeAccount("VELLGARD", akp, {
    limits: {
      conn: -1, leaf: -1, subs: -1, data: -1, payload: -1, imports: -1, exports: -1, wildcards: true,
      mem_storage: -1, disk_storage: -1, streams: -1, consumer: -1,
    },
  }, { signer: okp });
  fs.writeFileSync(path.join(dir, "operator.jwt"), operatorJwt);
  fs.writeFileSync(path.join(dir, "account.pub"), akp.getPublicKey());
  fs.writeFileSync(path.join(dir, "account.jwt"), accountJwt);
  fs.writeFileSync(path.join(dir, "system.pub"), skp.getPublicKey());
  fs.writeFileSync(path.join(dir, "system.jwt"), systemJwt);
  for (const name of ["service", "manager"]) {
    const ukp = nkeys.createUser();
    const userJwt = await jwt.encodeUser(name, ukp, akp);
    fs.writeFileSync(path.join(dir, name + ".creds"), jwt.fmtCreds(userJwt, ukp), { mode: 0o600 });
  }
}

function nkey(dir, name) {
  const ukp = nkeys.createUser();
  fs.writeFileSync(path.join(dir, name + ".nk"), text(ukp.getSeed()) + "\n", { mode: 0o600 });
  fs.writeFileSync(path.join(dir, name + ".pub"), ukp.getPublicKey());
}

async function main() {
  const [command, dir, name] = process.argv.slice(2);
  if (command === "operator") return operator(dir);
  if (command === "nkey") return nkey(dir, name);
  if (command === "bcrypt") {
    process.stdout.write(bcrypt.hashSync(fs.readFileSync(0, "utf8"), 6) + "\n");
    return;
  }
  throw new Error("unknown command " + command);
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
