// Saved presence reports: the list, a definition created or changed in a form checked against the
// API's rules, a build (a job: it can take a while) and the built CSV file.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import * as journal from '../../core/endpoints/journal';
import * as perm from '../../core/endpoints/perm';
import { Outcome, useAction } from '../../ui/action';
import { formatDateTime, formatNumber, formatSize, fromLocalInput, toLocalInput } from '../../core/format';
import { t, type TextKey } from '../../core/i18n';
import { startJob } from '../../core/jobs';
import { href, type PageProps } from '../../core/router';
import { can } from '../../core/session';
import { Confirm, Loaded, PageHead, Section } from '../../ui/common';
import { Form, SelectField, TextField, useForm } from '../../ui/Form';
import { useResource } from '../../ui/resource';
import { JournalTabs } from './shared';

export default function Reports(_p: PageProps): JSX.Element {
  const [refresh, setRefresh] = useState(0);
  const list = useResource((signal) => journal.listReports({ signal }), [refresh]);
  const zones = useResource((signal) => perm.listPresenceZones({ signal }), [], { enabled: can('iam.passes.read') });
  const zoneNames = (zones.data ?? []).map((z) => z.name);
  const [editing, setEditing] = useState<journal.Report | 'new' | null>(null);
  const [deleting, setDeleting] = useState<journal.Report | null>(null);
  const removal = useAction();
  const reload = () => setRefresh((r) => r + 1);

  const build = (r: journal.Report) =>
    void startJob({
      kind: 'journal.report',
      title: t('reports.buildJob', { name: r.name }),
      link: href('reports'),
      run: async () => {
        const a = await journal.buildReport({ params: { reportId: r.reportId }, body: undefined });
        reload();
        if (a.empty) return { ok: true, text: t('reports.builtEmpty') };
        return { ok: true, text: t('reports.built', { rows: formatNumber(a.build.rowCount ?? 0), size: formatSize(a.build.fileSizeBytes ?? 0) }) };
      },
    });

  const remove = (r: journal.Report) =>
    removal
      .run(async () => {
        await journal.deleteReport({ params: { reportId: r.reportId } });
        reload();
        return t('reports.deleted', { name: r.name });
      })
      .finally(() => setDeleting(null));

  return (
    <div class="page" id="page-reports">
      <PageHead title={t('nav.reports')}>
        <button type="button" id="report-new" onClick={() => setEditing('new')}>
          {t('reports.new')}
        </button>
      </PageHead>
      <JournalTabs />
      <Outcome note={removal.note} block />
      {editing ? (
        <ReportForm
          key={editing === 'new' ? 'new' : editing.reportId}
          report={editing === 'new' ? undefined : editing}
          zones={zoneNames}
          onDone={() => {
            setEditing(null);
            reload();
          }}
          onCancel={() => setEditing(null)}
        />
      ) : null}
      <Loaded r={list}>
        {(l) =>
          l.items.length === 0 ? (
            <p class="muted">{t('reports.none')}</p>
          ) : (
            <table class="data" id="reports">
              <thead>
                <tr>
                  <th scope="col">{t('reports.name')}</th>
                  <th scope="col">{t('reports.zone')}</th>
                  <th scope="col">{t('reports.period')}</th>
                  <th scope="col">{t('reports.lastBuild')}</th>
                  <th scope="col">{t('reports.actions')}</th>
                </tr>
              </thead>
              <tbody>
                {l.items.map((r) => (
                  <tr key={r.reportId} data-report={r.reportId}>
                    <td>{r.name}</td>
                    <td>{r.zone}</td>
                    <td>{t(`reports.period.${r.periodKind ?? 'yesterday'}` as TextKey)}</td>
                    <td>
                      {r.lastBuild?.fileName ? (
                        <>
                          <a href={journal.reportFile.url({ params: { reportId: r.reportId } })} download={r.lastBuild.fileName}>
                            {r.lastBuild.fileName}
                          </a>{' '}
                          <span class="muted">
                            {formatDateTime(r.lastBuild.builtAt)} · {t('unit.rows', { n: r.lastBuild.rowCount ?? 0 })} · {formatSize(r.lastBuild.fileSizeBytes ?? 0)}
                          </span>
                        </>
                      ) : (
                        <span class="muted">{t('reports.notBuilt')}</span>
                      )}
                    </td>
                    <td class="inline">
                      <button type="button" data-action="build" onClick={() => build(r)}>
                        {t('reports.build')}
                      </button>
                      <button type="button" onClick={() => setEditing(r)}>
                        {t('reports.edit')}
                      </button>
                      <button type="button" class="danger" onClick={() => setDeleting(r)}>
                        {t('reports.delete')}
                      </button>
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )
        }
      </Loaded>
      <Confirm open={deleting !== null} title={t('reports.delete')} onCancel={() => setDeleting(null)} onConfirm={() => deleting && void remove(deleting)}>
        <p>{t('reports.askDelete', { name: deleting?.name ?? '' })}</p>
      </Confirm>
    </div>
  );
}

function ReportForm(p: { report: journal.Report | undefined; zones: string[]; onDone: () => void; onCancel: () => void }): JSX.Element {
  const r = p.report;
  const form = useForm({
    initial: {
      name: r?.name ?? '',
      zone: r?.zone ?? '',
      periodKind: (r?.periodKind ?? 'yesterday') as string,
      customFrom: toLocalInput(r?.customFromMs),
      customTo: toLocalInput(r?.customToMs),
      delimiter: (r?.delimiter ?? ';') as string,
      includeFields: (r?.includeFields ?? []).join(', '),
    },
    rules: {
      ...journal.REPORT_RULES,
      customFrom: { check: (v, all) => (all.periodKind === 'custom' && fromLocalInput(v) === null ? t('form.required') : undefined) },
      customTo: {
        check: (v, all) => {
          if (all.periodKind !== 'custom') return undefined;
          const to = fromLocalInput(v);
          const from = fromLocalInput(String(all.customFrom ?? ''));
          if (to === null) return t('form.required');
          return from !== null && to <= from ? t('reports.toAfterFrom') : undefined;
        },
      },
    },
    // The server names its fields customFromMs and customToMs; the form's are the inputs.
    fieldCodes: {},
    submit: async (v) => {
      const body: journal.ReportInput = {
        name: v.name.trim(),
        kind: 'presence',
        zone: v.zone.trim(),
        periodKind: v.periodKind as journal.PeriodKind,
        delimiter: v.delimiter as ';' | ',',
        includeFields: v.includeFields.split(',').map((x) => x.trim()).filter(Boolean),
        personIds: r?.personIds ?? [],
        personnelFilter: r?.personnelFilter ?? [],
      };
      if (v.periodKind === 'custom') {
        body.customFromMs = fromLocalInput(v.customFrom) ?? undefined;
        body.customToMs = fromLocalInput(v.customTo) ?? undefined;
      }
      return r ? journal.replaceReport({ params: { reportId: r.reportId }, body }) : journal.createReport({ body });
    },
    onDone: p.onDone,
  });
  return (
    <Section title={r ? t('reports.editTitle', { name: r.name }) : t('reports.new')} id="report-form">
      <Form
        form={form}
        id="report"
        submitLabel={t('form.save')}
        extraButtons={
          <button type="button" onClick={p.onCancel}>
            {t('form.cancel')}
          </button>
        }
      >
        <TextField form={form} name="name" label={t('reports.name')} />
        {p.zones.length ? (
          <SelectField form={form} name="zone" label={t('reports.zone')} options={[{ value: '', label: t('reports.chooseZone') }, ...p.zones.map((z) => ({ value: z, label: z }))]} />
        ) : (
          <TextField form={form} name="zone" label={t('reports.zone')} />
        )}
        <SelectField form={form} name="periodKind" label={t('reports.period')} options={journal.PERIOD_KINDS.map((k) => ({ value: k, label: t(`reports.period.${k}` as TextKey) }))} />
        {form.values.periodKind === 'custom' ? (
          <>
            <TextField form={form} name="customFrom" type="datetime-local" label={t('reports.from')} />
            <TextField form={form} name="customTo" type="datetime-local" label={t('reports.to')} />
          </>
        ) : null}
        <SelectField form={form} name="delimiter" label={t('journal.delimiter')} options={[{ value: ';', label: ';' }, { value: ',', label: ',' }]} />
        <TextField form={form} name="includeFields" label={t('reports.includeFields')} hint={t('reports.includeFieldsHint')} />
      </Form>
    </Section>
  );
}
