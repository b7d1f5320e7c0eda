// validate_manifests.js NODE_MODULES FILE...: every document of the Kubernetes manifests
// against the API's schemas (npm's kubernetes-models; Traefik's CRDs from
// @kubernetes-models/traefik), then the settings the deployment relies on. Prints one line per
// document; exit status 1 at the first fault.
const fs = require("fs");
const path = require("path");
const [modules, ...files] = process.argv.slice(2);
const YAML = require(path.join(modules, "yaml"));

function model(doc) {
    const group = doc.apiVersion.includes("/") ? doc.apiVersion.split("/")[0] : "";
    const base = group.endsWith("traefik.io") ? "@kubernetes-models/traefik" : "kubernetes-models";
    const mod = require(path.join(modules, base, doc.apiVersion));
    if (!mod[doc.kind]) throw new Error(`no schema for ${doc.apiVersion} ${doc.kind}`);
    return mod[doc.kind];
}
function check(doc) {
    const Model = model(doc);
    new Model(doc).validate();
}
function fail(message) {
    console.error(`FAIL: ${message}`);
    process.exit(1);
}

// The validator refuses what it should: a Deployment whose replicas are text.
try {
    check({apiVersion: "apps/v1", kind: "Deployment", metadata: {name: "x"},
           spec: {replicas: "two", selector: {}, template: {spec: {containers: [{name: "a"}]}}}});
    fail("the validator took replicas: \"two\"");
} catch (e) { if (!/replicas/.test(e.message)) fail(`the validator said: ${e.message}`); }

const docs = {};
for (const file of files) {
    for (const d of YAML.parseAllDocuments(fs.readFileSync(file, "utf8"))) {
        if (d.errors.length) fail(`${file}: ${d.errors[0].message}`);
        const doc = d.toJS();
        try { check(doc); } catch (e) { fail(`${path.basename(file)}: ${doc.kind} ${doc.metadata?.name}: ${e.message}`); }
        console.log(`valid: ${path.basename(file)}: ${doc.apiVersion} ${doc.kind} ${doc.metadata.name}`);
        docs[`${doc.kind}/${doc.metadata.name}`] = doc;
    }
}

const deployment = docs["Deployment/vellgard"] || fail("no Deployment vellgard");
const spec = deployment.spec.template.spec;
const c = spec.containers[0];
const env = Object.fromEntries((c.env || []).map((e) => [e.name, e.value]));
const grace = /^PT(\d+)S$/.exec(env.VELLGARD_SHUTDOWN_GRACE || "") || fail("no VELLGARD_SHUTDOWN_GRACE in seconds");
const facts = [
    [deployment.spec.replicas === 2, "two replicas"],
    [spec.terminationGracePeriodSeconds > Number(grace[1]), "terminationGracePeriodSeconds above the shutdown grace"],
    [spec.securityContext.runAsNonRoot === true && spec.securityContext.runAsUser === 65532, "runAsNonRoot, user 65532"],
    [c.securityContext.readOnlyRootFilesystem === true, "readOnlyRootFilesystem"],
    [c.securityContext.allowPrivilegeEscalation === false, "no privilege escalation"],
    [JSON.stringify(c.securityContext.capabilities.drop) === '["ALL"]', "every capability dropped"],
    [c.resources.requests.memory && c.resources.limits.memory === "512Mi" && c.resources.requests.cpu, "requests and limits"],
    [c.readinessProbe.exec.command.join(" ").endsWith("probe http://127.0.0.1:9464/readyz"), "readiness probe"],
    [c.livenessProbe.exec.command.join(" ").endsWith("probe http://127.0.0.1:9464/healthz"), "liveness probe"],
    [env.VELLGARD_METRICS_ADDR === "0.0.0.0:9464", "the metrics listener the probes ask"],
    [spec.volumes.some((v) => v.secret?.secretName === "vellgard-config") && docs["Secret/vellgard-config"], "the configuration as a Secret"],
    [docs["Service/vellgard"]?.spec.ports.some((p) => p.port === 3000), "the Service on port 3000"],
    [docs["Middleware/vellgard"]?.spec.forwardAuth.address === "http://vellgard.vellgard.svc.cluster.local:3000/" &&
     JSON.stringify(docs["Middleware/vellgard"].spec.forwardAuth.authResponseHeaders) === '["Authorization"]', "Traefik's forwardAuth"],
    [docs["Ingress/app"]?.metadata.annotations["nginx.ingress.kubernetes.io/auth-url"] === "http://vellgard.vellgard.svc.cluster.local:3000/" &&
     docs["Ingress/app"].metadata.annotations["nginx.ingress.kubernetes.io/auth-response-headers"] === "Authorization", "ingress-nginx's auth-url"],
];
for (const [holds, what] of facts) if (!holds) fail(`the manifests lack: ${what}`);
console.log(`holds: ${facts.map(([, what]) => what).join(", ")}`);
