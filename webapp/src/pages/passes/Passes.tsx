// Every pass, one row each as the server's pass list gives it (owner, validity, status in words,
// the access objects and tags, the card; a PIN only as a mark), searched by owner and filtered by
// status; a row opens the pass.
import type { JSX } from 'preact';
import { useMemo, useState } from 'preact/hooks';
import * as passes from '../../core/endpoints/passes';
import { t } from '../../core/i18n';
import { href, navigate, setQuery, type PageProps } from '../../core/router';
import { can } from '../../core/session';
import { ListHead, Loaded } from '../../ui/common';
import { useResource } from '../../ui/resource';
import { DataTable, localPages, type Column } from '../../ui/Table';
import { PassesTabs } from './shared';

export default function Passes(p: PageProps): JSX.Element {
  const [refresh, setRefresh] = useState(0);
  const list = useResource((signal) => passes.uiPasses({ signal }), [refresh]);
  const [q, setQ] = useState(p.query.get('q') ?? '');
  const status = p.query.get('status') ?? '';
  return (
    <div class="page" id="page-passes">
      <ListHead
        title={t('nav.passes')}
        add={{ may: can('iam.passes.issue_tpl') && can('iam.persons.read'), id: 'pass-new', label: t('pass.issue'), href: href('pass.new') }}
        onRefresh={() => setRefresh((r) => r + 1)}
      />
      <PassesTabs />
      <div class="filters">
        <label>
          {t('pass.byOwner')}
          <input type="search" id="passes-q" value={q} onInput={(e) => setQ((e.target as HTMLInputElement).value)} onBlur={() => setQuery({ q: q.trim() || null }, { quiet: true })} />
        </label>
        <label>
          {t('pass.state')}
          <select value={status} onChange={(e) => setQuery({ status: (e.target as HTMLSelectElement).value || null })}>
            <option value="">{t('common.all')}</option>
            {passes.UI_PASS_STATUSES.map((s) => (
              <option key={s} value={s}>
                {s}
              </option>
            ))}
          </select>
        </label>
      </div>
      <Loaded r={list}>{(l) => <PassTable rows={l ?? []} q={q} status={status} />}</Loaded>
    </div>
  );
}

function PassTable(p: { rows: passes.UIPass[]; q: string; status: string }): JSX.Element {
  const needle = p.q.trim().toLowerCase();
  const rows = useMemo(
    () => p.rows.filter((r) => (!needle || (r.personName ?? '').toLowerCase().includes(needle)) && (!p.status || r.status === p.status)),
    [p.rows, needle, p.status],
  );
  const columns: Column<passes.UIPass>[] = [
    { id: 'no', title: t('pass.title'), width: '8em', cell: (r) => <a href={href('pass', { passId: r.passId })}>{r.noLabel || t('pass.no', { id: r.passId })}</a> },
    { id: 'person', title: t('pass.person'), fixed: true, sortKey: 'person', cell: (r) => (r.personId ? <a href={href('person', { personId: r.personId })}>{r.personName}</a> : r.personName) },
    { id: 'status', title: t('pass.state'), width: '9em', sortKey: 'status', cell: (r) => r.status },
    { id: 'period', title: t('pass.validity'), width: '14em', sortKey: 'end', cell: (r) => `${r.start ?? ''} — ${r.end ?? ''}` },
    { id: 'objects', title: t('pass.objects'), cell: (r) => [...(r.accessObjects ?? []), ...(r.tags ?? []).map((x) => `#${x}`), ...(r.routes ?? []).map((x) => `→${x}`)].join(', ') },
    { id: 'time', title: t('pass.timeMode'), width: '10em', cell: (r) => r.accessTime ?? '', hidden: true },
    { id: 'card', title: t('ident.card'), width: '9em', cell: (r) => r.identCard || (r.identPin ? t('ident.pin') : '') },
  ];
  return (
    <DataTable
      id="passes"
      caption={t('nav.passes')}
      columns={columns}
      rowKey={(r) => String(r.passId)}
      load={localPages(rows, (r, key) => (key === 'person' ? r.personName ?? '' : key === 'status' ? r.status ?? '' : r.endMs ?? 0))}
      deps={[rows]}
      pageSize={50}
      pageSizes={[50, 100, 200]}
      onActivate={(r) => navigate(href('pass', { passId: r.passId }))}
      empty={t('pass.none')}
    />
  );
}
