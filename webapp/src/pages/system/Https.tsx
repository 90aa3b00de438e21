// HTTPS: the listener beside the plain one, whether it serves and on which address, its
// certificate (subject, issuer, validity, SHA-256 fingerprint), and the ways to enable it: a
// certificate made here, a certificate and key pair supplied by the operator (the refusals in the
// server's words), or a pair kept in the secret store; and its disabling. The private key goes
// to the server only; the page never shows it.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import * as eq from '../../core/endpoints/equipment';
import * as pf from '../../core/endpoints/platform';
import { formatDateTime, toMs } from '../../core/format';
import { t } from '../../core/i18n';
import { href, type PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Outcome, useAction } from '../../ui/action';
import { Badge, Confirm, Loaded, Note, PageHead, Section } from '../../ui/common';
import { Form, TextField, useForm } from '../../ui/Form';
import { useResource } from '../../ui/resource';
import { SecretOptions, SystemTabs, useSecrets } from './shared';

export default function Https(_p: PageProps): JSX.Element {
  const status = useResource((signal, background) => pf.getTls({ signal, background }), [], { pollMs: 30_000 });
  const [shown, setShown] = useState<pf.TlsStatus | null>(null);
  const st = shown ?? status.data;
  const onStatus = (s: pf.TlsStatus) => {
    setShown(s);
    status.reload();
  };
  const mayChange = can(eq.RIGHTS.tlsFull);
  return (
    <div class="page" id="page-https">
      <PageHead title={t('nav.https')}>
        <button type="button" onClick={() => (setShown(null), status.reload())}>
          {t('common.refresh')}
        </button>
      </PageHead>
      <SystemTabs />
      <Loaded r={status}>{() => (st ? <Status st={st} onStatus={onStatus} mayChange={mayChange} /> : <></>)}</Loaded>
      {mayChange && st ? (
        <div class="grid">
          <SelfSigned st={st} onStatus={onStatus} />
          <CustomPair st={st} onStatus={onStatus} />
          <FromSecret st={st} onStatus={onStatus} />
        </div>
      ) : null}
    </div>
  );
}

const MODES = { disabled: 'tls.mode.disabled', self_signed: 'tls.mode.self_signed', custom_cert: 'tls.mode.custom_cert', secret_ref: 'tls.mode.secret_ref' } as const;

function Status(p: { st: pf.TlsStatus; onStatus: (s: pf.TlsStatus) => void; mayChange: boolean }): JSX.Element {
  const st = p.st;
  const [asking, setAsking] = useState(false);
  const action = useAction();
  const disable = () =>
    action
      .run(async () => {
        p.onStatus(await pf.tlsDisable({}));
        return t('tls.disabledNow');
      })
      .finally(() => setAsking(false));
  const notAfter = toMs(st.notAfter);
  const expiresSoon = notAfter !== null && notAfter - Date.now() < 30 * 86_400_000;
  return (
    <Section title={t('tls.status')} id="tls-status">
      <dl class="props">
        <dt>{t('tls.listener')}</dt>
        <dd id="tls-active" data-active={st.active ? 'yes' : 'no'}>
          <Badge tone={st.active ? 'ok' : st.enabled ? 'bad' : 'off'}>{t(st.active ? 'tls.active' : st.enabled ? 'tls.notServing' : 'tls.off')}</Badge> {st.mode ? t(MODES[st.mode]) : ''}
        </dd>
        <dt>{t('tls.httpAddr')}</dt>
        <dd>{st.httpAddr ?? t('format.none')}</dd>
        <dt>{t('tls.httpsAddr')}</dt>
        <dd>{st.httpsAddr ?? t('format.none')}</dd>
        {st.httpsUrl ? (
          <>
            <dt>{t('tls.url')}</dt>
            <dd>
              <a href={st.httpsUrl} id="tls-url">
                {st.httpsUrl}
              </a>
            </dd>
          </>
        ) : null}
        {st.subject ? (
          <>
            <dt>{t('tls.subject')}</dt>
            <dd id="tls-subject">{st.subject}</dd>
            <dt>{t('tls.issuer')}</dt>
            <dd id="tls-issuer">{st.issuer}</dd>
            <dt>{t('tls.validity')}</dt>
            <dd id="tls-validity">
              {t('tls.fromTo', { from: formatDateTime(st.notBefore), to: formatDateTime(st.notAfter) })} {expiresSoon ? <Badge tone="warn">{t('tls.expiresSoon')}</Badge> : null}
            </dd>
            <dt>{t('tls.fingerprint')}</dt>
            <dd>
              <code id="tls-fingerprint">{st.fingerprintSha256}</code>
            </dd>
          </>
        ) : null}
        {st.certSecretRef ? (
          <>
            <dt>{t('tls.secret')}</dt>
            <dd>{st.certSecretRef}</dd>
          </>
        ) : null}
      </dl>
      {st.lastError ? <Note kind="error">{st.lastError}</Note> : null}
      {p.mayChange && st.enabled ? (
        <button type="button" id="tls-disable" onClick={() => setAsking(true)}>
          {t('tls.disable')}
        </button>
      ) : null}
      <Outcome note={action.note} block />
      <Confirm open={asking} title={t('confirm.title')} busy={action.busy} onCancel={() => setAsking(false)} onConfirm={() => void disable()}>
        <p>{t('tls.askDisable', { addr: st.httpsAddr ?? '' })}</p>
      </Confirm>
    </Section>
  );
}

/** The listen address of an HTTPS form: empty keeps the listener's own (port 8443 by default). */
const ADDR_RULE = { pattern: /^[^\s/]*:\d{1,5}$/, patternText: 'tls.addrPattern' } as const;

interface SelfValues extends Record<string, unknown> {
  hosts: string;
  days: string;
  httpsAddr: string;
}

function SelfSigned(p: { st: pf.TlsStatus; onStatus: (s: pf.TlsStatus) => void }): JSX.Element {
  const [done, setDone] = useState(false);
  const form = useForm<SelfValues>({
    initial: { hosts: '', days: '365', httpsAddr: p.st.httpsAddr ?? '' },
    rules: { ...pf.TLS_RULES, httpsAddr: ADDR_RULE },
    submit: async (v) => {
      setDone(false);
      const hosts = v.hosts
        .split(/[\s,;]+/)
        .map((h) => h.trim())
        .filter(Boolean);
      p.onStatus(await pf.tlsSelfSigned({ body: { ...(hosts.length ? { hosts } : {}), days: Number(v.days) || 0, ...(v.httpsAddr.trim() ? { httpsAddr: v.httpsAddr.trim() } : {}) } }));
      setDone(true);
    },
  });
  return (
    <Section title={t('tls.selfSigned')} id="tls-self">
      <Form form={form} id="tls-self-form" submitLabel={t('tls.make')} confirm={t('tls.askEnable')}>
        <TextField form={form} name="hosts" id="tls-self-hosts" label={t('tls.hosts')} hint={t('tls.hostsHint')} />
        <TextField form={form} name="days" id="tls-self-days" label={t('tls.days')} type="number" />
        <TextField form={form} name="httpsAddr" id="tls-self-addr" label={t('tls.httpsAddr')} hint={t('tls.addrHint')} />
        {done ? <p class="ok-text" role="status">{t('tls.enabledNow')}</p> : null}
      </Form>
    </Section>
  );
}

interface PairValues extends Record<string, unknown> {
  certPem: string;
  keyPem: string;
  httpsAddr: string;
}

/** A PEM file read into a field. */
function PemFile(p: { label: string; onText: (s: string) => void; id: string }): JSX.Element {
  return (
    <label>
      {p.label}{' '}
      <input
        type="file"
        id={p.id}
        accept=".pem,.crt,.key,.cer"
        onChange={(e) => {
          const f = (e.target as HTMLInputElement).files?.[0];
          if (f) void f.text().then(p.onText);
        }}
      />
    </label>
  );
}

function CustomPair(p: { st: pf.TlsStatus; onStatus: (s: pf.TlsStatus) => void }): JSX.Element {
  const [done, setDone] = useState(false);
  const form = useForm<PairValues>({
    initial: { certPem: '', keyPem: '', httpsAddr: p.st.httpsAddr ?? '' },
    rules: { certPem: { required: true }, keyPem: { required: true }, httpsAddr: ADDR_RULE },
    submit: async (v) => {
      setDone(false);
      p.onStatus(await pf.tlsCustom({ body: { certPem: v.certPem, keyPem: v.keyPem, ...(v.httpsAddr.trim() ? { httpsAddr: v.httpsAddr.trim() } : {}) } }));
      // The key leaves the page once it is sent.
      form.set('keyPem', '');
      setDone(true);
    },
  });
  const area = (name: 'certPem' | 'keyPem', label: string) => (
    <div class={`field${form.errors[name] ? ' invalid' : ''}`} data-field={name}>
      <label for={`f-${name}`}>{label}</label>
      <textarea class="code" id={`f-${name}`} rows={5} spellcheck={false} autoComplete="off" value={form.values[name]} onInput={(e) => form.set(name, (e.target as HTMLTextAreaElement).value)} onBlur={() => form.blur(name)} />
      {form.errors[name] ? (
        <small class="field-error" role="alert">
          {form.errors[name]}
        </small>
      ) : null}
    </div>
  );
  return (
    <Section title={t('tls.custom')} id="tls-custom">
      <Form form={form} id="tls-custom-form" submitLabel={t('tls.upload')} confirm={t('tls.askEnable')}>
        <PemFile id="tls-cert-file" label={t('tls.certFile')} onText={(s) => form.set('certPem', s)} />
        {area('certPem', t('tls.cert'))}
        <PemFile id="tls-key-file" label={t('tls.keyFile')} onText={(s) => form.set('keyPem', s)} />
        {area('keyPem', t('tls.key'))}
        <TextField form={form} name="httpsAddr" id="tls-custom-addr" label={t('tls.httpsAddr')} hint={t('tls.addrHint')} />
        {done ? <p class="ok-text" role="status">{t('tls.enabledNow')}</p> : null}
      </Form>
    </Section>
  );
}

function FromSecret(p: { st: pf.TlsStatus; onStatus: (s: pf.TlsStatus) => void }): JSX.Element {
  const [made, setMade] = useState(0);
  const secrets = useSecrets('server_tls', [made]);
  const [ref, setRef] = useState('');
  const [addr, setAddr] = useState(p.st.httpsAddr ?? '');
  const action = useAction();
  const chosen = ref || secrets.data?.[0]?.ref || '';
  const enable = () =>
    action.run(async () => {
      p.onStatus(await pf.tlsFromSecret({ body: { secretRef: chosen, ...(addr.trim() ? { httpsAddr: addr.trim() } : {}) } }));
      return t('tls.enabledNow');
    });
  const makeSecret = () =>
    action.run(async () => {
      const r = await pf.tlsSelfSignedSecret({ body: { name: t('tls.secretName') } });
      setRef(r.ref);
      setMade((m) => m + 1);
      return t('tls.secretMade', { ref: r.ref });
    });
  return (
    <Section title={t('tls.fromSecret')} id="tls-secret">
      <Loaded r={secrets}>
        {(list) => (
          <div class="form">
            {list.length === 0 ? (
              <p class="muted">
                {t('tls.noPairs')} {can(eq.RIGHTS.secretsAdd) ? <a href={href('system.secrets', {}, { usage: 'server_tls' })}>{t('backup.makeSecret')}</a> : null}
              </p>
            ) : (
              <div class="field">
                <label for="tls-secret-ref">{t('tls.secret')}</label>
                <select id="tls-secret-ref" value={chosen} onChange={(e) => setRef((e.target as HTMLSelectElement).value)}>
                  <SecretOptions secrets={list} />
                </select>
              </div>
            )}
            <div class="field">
              <label for="tls-secret-addr">{t('tls.httpsAddr')}</label>
              <input id="tls-secret-addr" value={addr} onInput={(e) => setAddr((e.target as HTMLInputElement).value)} />
            </div>
            <div class="buttons">
              <button type="button" class="primary" disabled={!chosen || action.busy} onClick={() => void enable()}>
                {t('tls.enable')}
              </button>
              <button type="button" disabled={action.busy} onClick={() => void makeSecret()}>
                {t('tls.makeSecret')}
              </button>
            </div>
            <Outcome note={action.note} block />
          </div>
        )}
      </Loaded>
    </Section>
  );
}
