// An access object made and changed from its type's definition: every param with its kind,
// bounds, default and meaning; the schedule where the type has one; the slots of the type with
// the device components bound to them (which required ones are still unbound); the tags; and
// behaviour templates to fill the params from. A refusal of the server shows beside the param it
// names.
import { Fragment, type JSX } from 'preact';
import { useState } from 'preact/hooks';
import { paramLabel, paramsOfMessage, paramText, paramValue, slotRefs, slotRequired, type SlotRef } from '../../core/aoRules';
import { describeError } from '../../core/errors';
import * as cfg from '../../core/endpoints/accessConfig';
import * as hw from '../../core/endpoints/hw';
import { TIME_MODES } from '../../core/endpoints/passes';
import { POLICY_TAGS, policyOfTag } from '../../core/endpoints/policies';
import { formatDate } from '../../core/format';
import { t, tOr } from '../../core/i18n';
import { LIVE_RIGHT } from '../../core/live';
import { href, navigate, type PageProps } from '../../core/router';
import { ALWAYS_OPEN } from '../../core/schedule';
import { can } from '../../core/session';
import type { Rule } from '../../core/validate';
import { Outcome, useAction } from '../../ui/action';
import { Badge, Loaded, Note, PageHead, Section } from '../../ui/common';
import { useConfirmed } from '../../ui/confirmed';
import { DayProfile } from '../../ui/DayProfile';
import { CheckField, Form, SelectField, TextField, useForm, type FormState } from '../../ui/Form';
import { Options } from '../../ui/Options';
import { useResource } from '../../ui/resource';
import { TagPrefixes } from '../policies/TagPrefixes';
import { AccessTabs, componentName, loadConfig, slotLabel, type ConfigModel } from './shared';


export default function ObjectEditor(p: PageProps): JSX.Element {
  const id = p.params.accessObjectId ? Number(p.params.accessObjectId) : undefined;
  const [refresh, setRefresh] = useState(0);
  const model = useResource((signal) => loadConfig(signal), [refresh]);
  return (
    <div class="page" id={id ? 'page-aocfg-object' : 'page-aocfg-new'}>
      <Loaded r={model}>
        {(m) => {
          if (id === undefined) return <NewObject model={m} type={p.query.get('type') ?? ''} />;
          const o = m.objects.find((x) => x.accessObjectId === id);
          if (!o) return <Note kind="warn">{t('objects.notFound', { id })}</Note>;
          return <Existing key={`${o.accessObjectId}-${refresh}`} model={m} object={o} reload={() => setRefresh((r) => r + 1)} />;
        }}
      </Loaded>
    </div>
  );
}

function NewObject(p: { model: ConfigModel; type: string }): JSX.Element {
  const [type, setType] = useState(p.type || [...p.model.types.keys()][0] || '');
  const def = p.model.types.get(type);
  return (
    <>
      <PageHead title={t('aocfg.new')} />
      <AccessTabs />
      <Section title={t('aocfg.type')} id="aocfg-type">
        <select id="aocfg-type-select" value={type} onChange={(e) => setType((e.target as HTMLSelectElement).value)} aria-label={t('aocfg.type')}>
          <Options items={[...p.model.types.values()]} value={(x) => x.type} label={(x) => x.typeName} />
        </select>
        {def ? <TypeSummary type={def} /> : null}
      </Section>
      {def ? <ObjectForm key={type} type={def} onDone={(id) => navigate(href('aocfg.object', { accessObjectId: id }), { replace: true })} /> : null}
    </>
  );
}

/** What the type is: its slots (the required ones marked) and how many params it has. */
function TypeSummary(p: { type: cfg.AccessObjectTypeFull }): JSX.Element {
  const refs = slotRefs(p.type.components);
  const model = p.type.capabilities?.modeModel;
  return (
    <p class="muted" id="aocfg-type-slots">
      {t('aocfg.slotsOfType')}{' '}
      {refs.map((r, i) => (
        <Fragment key={r.key}>
          {i ? ', ' : ''}
          {slotLabel(r, model)}
          {r.slot.required ? ' *' : r.slot.requiredWhen ? ' (*)' : ''}
        </Fragment>
      ))}
      . {t('aocfg.requiredLegend')}
    </p>
  );
}

type Values = Record<string, unknown>;

/** The form value name of a param. */
export const field = (key: string) => `p.${key}`;

export function paramRule(p: cfg.TypeParam): Rule | undefined {
  if (p.type === 'int') return { integer: true, min: p.min, max: p.max };
  if (p.type === 'select') return { oneOf: (p.options ?? []).map((o) => o.value) };
  if (p.type === 'bool') return { oneOf: ['true', 'false'] };
  return undefined;
}

function initialValues(def: cfg.TypeDefinition | null | undefined, o?: hw.AccessObject): Values {
  const v: Values = {
    name: o?.name ?? '',
    uao: o?.uao ?? '',
    enabled: o?.enabled ?? true,
    identificationMode: o?.identificationMode || 'card_only',
    denyUnderDuress: (o as { denyUnderDuress?: boolean } | undefined)?.denyUnderDuress ?? false,
    allowIncomplete: false,
  };
  for (const p of def?.params ?? []) v[field(p.key)] = paramText(p, o?.props);
  return v;
}

/** The time template a schedule was copied from, by name and date, kept with the object's schedule. */
export interface ScheduleSource {
  templateId: number;
  name: string;
  copiedAt: string;
}

interface Schedule {
  profiles: cfg.TimeProfiles;
  useProductionCalendar: boolean;
  source?: ScheduleSource;
}

/** The copy's origin as stored in the object's settings (`scheduleSource`), when it is whole. */
export function scheduleSourceOf(props: Record<string, unknown> | undefined): ScheduleSource | undefined {
  const x = props?.scheduleSource as Partial<ScheduleSource> | undefined;
  if (!x || typeof x !== 'object' || typeof x.name !== 'string' || typeof x.copiedAt !== 'string' || typeof x.templateId !== 'number') return undefined;
  return { templateId: x.templateId, name: x.name, copiedAt: x.copiedAt };
}

/** What a copied schedule says of its template: its name, the day of the copy, no later changes. */
export function copiedFromText(x: ScheduleSource): string {
  return t('sched.copiedFrom', { name: x.name, date: formatDate(x.copiedAt) });
}

function scheduleOf(props: Record<string, unknown> | undefined): Schedule | null {
  const tp = props?.timeProfiles as Partial<cfg.TimeProfiles> | undefined;
  if (!tp && props?.useProductionCalendar === undefined) return null;
  return {
    profiles: { normal: tp?.normal ?? ALWAYS_OPEN, short: tp?.short ?? ALWAYS_OPEN, extended: tp?.extended ?? ALWAYS_OPEN },
    useProductionCalendar: props?.useProductionCalendar === true,
    source: tp ? scheduleSourceOf(props) : undefined,
  };
}

function ObjectForm(p: { type: cfg.AccessObjectTypeFull; object?: hw.AccessObject; onDone: (id: number) => void; onCancel?: () => void }): JSX.Element {
  const def = p.type.components;
  const params = def?.params ?? [];
  const features = p.type.capabilities?.features ?? {};
  const [schedule, setSchedule] = useState<Schedule | null>(scheduleOf(p.object?.props));
  const behavior = useResource((signal) => cfg.listBehaviorTemplates({ signal }), []);
  const rules: Record<string, Rule> = {};
  for (const x of params) {
    const r = paramRule(x);
    if (r) rules[field(x.key)] = r;
  }
  const form = useForm<Values>({
    initial: initialValues(def, p.object),
    rules,
    submit: async (v) => {
      const props: Record<string, unknown> = { ...(p.object?.props ?? {}) };
      for (const x of params) {
        const value = paramValue(x, String(v[field(x.key)] ?? ''));
        if (value === undefined) delete props[x.key];
        else props[x.key] = value;
      }
      delete props.timeProfiles;
      delete props.useProductionCalendar;
      delete props.scheduleSource;
      if (schedule && features.accessSchedule) props.timeProfiles = schedule.profiles;
      if (schedule?.source && features.accessSchedule) props.scheduleSource = schedule.source;
      if (schedule && features.productionCalendar) props.useProductionCalendar = schedule.useProductionCalendar;
      const common = {
        name: String(v.name).trim(),
        uao: String(v.uao).trim(),
        enabled: Boolean(v.enabled),
        identificationMode: String(v.identificationMode),
        denyUnderDuress: Boolean(v.denyUnderDuress),
        props,
      };
      if (p.object) {
        await cfg.updateObject({ params: { accessObjectId: p.object.accessObjectId }, body: { ...common, allowIncomplete: v.allowIncomplete ? true : undefined } });
        return p.object.accessObjectId;
      }
      return (await cfg.createObject({ body: { type: p.type.type, ...common } })).accessObjectId;
    },
    serverErrors: (e) => {
      const keys = paramsOfMessage(e.serverMessage, params);
      if (!keys.length) return undefined;
      return Object.fromEntries(keys.map((k) => [field(k), describeError(e)]));
    },
    onDone: (id) => p.onDone(id as number),
  });
  const groups = new Map<string, cfg.TypeParam[]>();
  for (const x of params) {
    const g = x.groupTitle || t('aocfg.otherParams');
    groups.set(g, [...(groups.get(g) ?? []), x]);
  }
  const templates = (behavior.data ?? []).filter((x) => x.type === p.type.type);
  const applyTemplate = (id: string) => {
    const tpl = templates.find((x) => String(x.templateId) === id);
    if (!tpl) return;
    for (const x of params) if (tpl.props[x.key] !== undefined) form.set(field(x.key), paramText(x, tpl.props));
  };
  return (
    <Section title={p.object ? t('aocfg.settings') : t('aocfg.settingsNew', { type: p.type.typeName })} id="aocfg-form-section">
      <Form
        form={form}
        id="aocfg-form"
        submitLabel={p.object ? t('form.save') : t('aocfg.create')}
        extraButtons={
          p.onCancel ? (
            <button type="button" onClick={p.onCancel}>
              {t('form.cancel')}
            </button>
          ) : null
        }
      >
        <div class="form-row">
          <TextField form={form} name="name" label={t('aocfg.name')} id="aocfg-name" />
          <TextField form={form} name="uao" label={t('aocfg.uao')} hint={t('aocfg.uaoHint')} />
        </div>
        <div class="form-row">
          <SelectField
            form={form}
            name="identificationMode"
            label={t('aocfg.identificationMode')}
            options={cfg.IDENTIFICATION_MODES.map((m) => ({ value: m, label: t(`aocfg.idmode.${m}`) }))}
          />
          <CheckField form={form} name="enabled" label={t('aocfg.enabled')} />
          <CheckField form={form} name="denyUnderDuress" label={t('aocfg.denyUnderDuress')} />
        </div>
        {templates.length ? (
          <div class="field">
            <label for="aocfg-behavior">{t('aocfg.fromTemplate')}</label>
            <select id="aocfg-behavior" value="" onChange={(e) => applyTemplate((e.target as HTMLSelectElement).value)}>
              <Options items={templates} value={(x) => x.templateId} label={(x) => x.name} none={t('aocfg.chooseTemplate')} />
            </select>
          </div>
        ) : null}
        {[...groups].map(([g, list]) => (
          <fieldset class="params" key={g}>
            <legend>{g}</legend>
            {list.map((x) => (
              <ParamField key={x.key} form={form} param={x} />
            ))}
          </fieldset>
        ))}
        {features.accessSchedule || features.productionCalendar ? (
          <ScheduleFields features={features} schedule={schedule} onChange={setSchedule} />
        ) : null}
        {p.object ? <CheckField form={form} name="allowIncomplete" label={t('aocfg.allowIncomplete')} /> : null}
      </Form>
    </Section>
  );
}

/** A param's input with what it means: its kind, bounds, unit and default. */
export function ParamField(p: { form: FormState<Values>; param: cfg.TypeParam }): JSX.Element {
  const x = p.param;
  const name = field(x.key);
  const unit = x.unit ? tOr(`aocfg.unit.${x.unit}`, x.unit) : '';
  const dflt =
    x.default === undefined
      ? ''
      : x.type === 'bool'
        ? flagWord(x.default)
        : x.type === 'select'
          ? optionWord((x.options ?? []).find((o) => o.value === x.default) ?? { value: String(x.default) })
          : `${String(x.default)}${unit ? ` ${unit}` : ''}`;
  const kind =
    x.type === 'int'
      ? t('aocfg.kind.int', { min: x.min ?? '−∞', max: x.max ?? '∞', unit })
      : x.type === 'bool'
        ? t('aocfg.kind.bool')
        : x.type === 'select'
          ? t('aocfg.kind.select')
          : x.type;
  const hint = `${kind}. ${t('aocfg.default', { value: dflt })}`;
  const label = paramLabel(x);
  if (x.type === 'select' || x.type === 'bool') {
    const options =
      x.type === 'bool'
        ? [
            { value: 'true', label: t('adm.yes') },
            { value: 'false', label: t('adm.no') },
          ]
        : (x.options ?? []).map((o) => ({ value: o.value, label: optionWord(o) }));
    return <SelectField form={p.form} name={name} id={`param-${x.key}`} label={label} hint={hint} options={[{ value: '', label: t('aocfg.byDefault', { value: dflt }) }, ...options]} />;
  }
  return <TextField form={p.form} name={name} id={`param-${x.key}`} label={label} hint={hint} type={x.type === 'int' ? 'number' : 'text'} placeholder={dflt} />;
}

/** A flag's default in words: "false", "no", "0" and "off" are no, as is false. */
function flagWord(v: unknown): string {
  const off = v === false || v === 0 || (typeof v === 'string' && /^(false|no|0|off)$/i.test(v.trim()));
  return off ? t('adm.no') : t('adm.yes');
}

/** An option's words: its title, yes/no for the values that mean them, else the value. */
function optionWord(o: { value: string; title?: string }): string {
  if (o.title) return o.title;
  if (/^(true|yes|on)$/i.test(o.value)) return t('adm.yes');
  if (/^(false|no|off)$/i.test(o.value)) return t('adm.no');
  return o.value;
}

function ScheduleFields(p: { features: Record<string, boolean | undefined>; schedule: Schedule | null; onChange: (s: Schedule | null) => void }): JSX.Element {
  const times = useResource((signal) => cfg.listTimeTemplates({ signal }), []);
  const s = p.schedule;
  return (
    <fieldset class="params" id="aocfg-schedule">
      <legend>{t('sched.title')}</legend>
      {!s ? (
        <p class="muted">
          {t('sched.none')}{' '}
          <button type="button" id="aocfg-schedule-add" onClick={() => p.onChange({ profiles: { normal: ALWAYS_OPEN, short: ALWAYS_OPEN, extended: ALWAYS_OPEN }, useProductionCalendar: false })}>
            {t('sched.add')}
          </button>
        </p>
      ) : (
        <>
          {times.data?.length ? (
            <label class="field">
              {t('sched.fromTemplate')}
              <select
                id="aocfg-schedule-template"
                value=""
                onChange={(e) => {
                  const tpl = times.data?.find((x) => String(x.templateId) === (e.target as HTMLSelectElement).value);
                  if (tpl)
                    p.onChange({
                      profiles: { ...tpl.profiles },
                      useProductionCalendar: tpl.useProductionCalendar,
                      source: { templateId: tpl.templateId, name: tpl.name, copiedAt: new Date().toISOString() },
                    });
                }}
              >
                <Options items={times.data} value={(x) => x.templateId} label={(x) => x.name} none={t('aocfg.chooseTemplate')} />
              </select>
            </label>
          ) : null}
          {s.source && p.features.accessSchedule ? (
            <p class="hint" id="aocfg-schedule-source">
              {copiedFromText(s.source)}
            </p>
          ) : null}
          {p.features.accessSchedule
            ? TIME_MODES.map((k) => (
                <DayProfile key={k} id={`profile-${k}`} label={t(`pass.timeMode.${k}`)} value={s.profiles[k]} onChange={(v) => p.onChange({ ...s, profiles: { ...s.profiles, [k]: v } })} />
              ))
            : null}
          {p.features.productionCalendar ? (
            <label class="check-line">
              <input type="checkbox" checked={s.useProductionCalendar} onChange={(e) => p.onChange({ ...s, useProductionCalendar: (e.target as HTMLInputElement).checked })} />{' '}
              {t('sched.useCalendar')}
            </label>
          ) : null}
          <button type="button" class="link" onClick={() => p.onChange(null)}>
            {t('sched.remove')}
          </button>
        </>
      )}
    </fieldset>
  );
}

// ---- An existing object ----------------------------------------------------------------------

function Existing(p: { model: ConfigModel; object: hw.AccessObject; reload: () => void }): JSX.Element {
  const o = p.object;
  const type = p.model.types.get(o.type);
  const [editing, setEditing] = useState(false);
  const removal = useConfirmed<hw.AccessObject>({
    question: (x) => t('aocfg.askDelete', { name: x.name }),
    detail: () => t('aocfg.deleteNote'),
    run: async (x) => {
      await cfg.deleteObject({ params: { accessObjectId: x.accessObjectId } });
      navigate(href('aocfg'), { replace: true });
    },
  });
  const mayChange = can('access.config.full');
  return (
    <>
      <PageHead title={o.name || t('objects.unnamed', { id: o.accessObjectId })}>
        <span class="muted">{type?.typeName ?? o.type}</span>
        {!o.enabled ? <Badge tone="off">{t('objects.disabled')}</Badge> : null}
        {mayChange ? (
          <>
            <button type="button" id="aocfg-edit" onClick={() => setEditing(true)} disabled={editing}>
              {t('adm.edit')}
            </button>
            <button type="button" class="danger" id="aocfg-delete" onClick={() => removal.ask(o)}>
              {t('adm.delete')}
            </button>
          </>
        ) : null}
      </PageHead>
      <AccessTabs />
      <Outcome note={removal.note} block />
      {type && editing ? (
        <ObjectForm
          type={type}
          object={o}
          onDone={() => {
            setEditing(false);
            p.reload();
          }}
          onCancel={() => setEditing(false)}
        />
      ) : type ? (
        <ParamsView type={type} object={o} />
      ) : (
        <Note kind="warn">{t('aocfg.unknownType', { type: o.type })}</Note>
      )}
      {type ? <SlotsSection model={p.model} type={type} object={o} onChanged={p.reload} /> : null}
      <TagsSection object={o} />
      {removal.dialog}
    </>
  );
}

function ParamsView(p: { type: cfg.AccessObjectTypeFull; object: hw.AccessObject }): JSX.Element {
  const params = p.type.components?.params ?? [];
  const s = scheduleOf(p.object.props);
  return (
    <Section title={t('aocfg.settings')} id="aocfg-params">
      <dl class="props">
        <dt>{t('aocfg.identificationMode')}</dt>
        <dd>{tOr(`aocfg.idmode.${p.object.identificationMode || 'card_only'}`, p.object.identificationMode)}</dd>
        {params.map((x) => {
          const v = paramText(x, p.object.props);
          const shown =
            v === ''
              ? t('aocfg.byDefault', { value: String(x.default ?? '') })
              : x.type === 'select'
                ? (x.options ?? []).find((o) => o.value === v)?.title ?? v
                : x.type === 'bool'
                  ? v === 'true'
                    ? t('adm.yes')
                    : t('adm.no')
                  : `${v}${x.unit ? ` ${tOr(`aocfg.unit.${x.unit}`, x.unit)}` : ''}`;
          return (
            <Fragment key={x.key}>
              <dt>{paramLabel(x)}</dt>
              <dd data-param={x.key}>{shown}</dd>
            </Fragment>
          );
        })}
        {s ? (
          <>
            <dt>{t('sched.title')}</dt>
            <dd>
              <a href={href('schedules', {}, { object: p.object.accessObjectId })}>{t('sched.open')}</a>
              {s.useProductionCalendar ? ` · ${t('sched.useCalendar')}` : ''}
              {s.source ? (
                <div class="muted" id="aocfg-schedule-copied">
                  {copiedFromText(s.source)}
                </div>
              ) : null}
            </dd>
          </>
        ) : null}
      </dl>
    </Section>
  );
}

/** The slots of the type and what is bound to each; binding and unbinding device components. */
function SlotsSection(p: { model: ConfigModel; type: cfg.AccessObjectTypeFull; object: hw.AccessObject; onChanged: () => void }): JSX.Element {
  const def = p.type.components;
  const refs = slotRefs(def);
  const bindings = p.model.bindings.filter((b) => b.accessObjectId === p.object.accessObjectId);
  const mayDevices = can(LIVE_RIGHT);
  const devices = useResource((signal) => hw.listDevices({ signal }), [], { enabled: mayDevices });
  const missing = refs.filter((r) => slotRequired(def, r.slot, p.object.props) && !bindings.some((b) => b.componentType === r.componentType && b.componentAccObjNo === r.no));
  return (
    <Section title={t('aocfg.slots')} id="aocfg-slots">
      {missing.length ? (
        <Note kind="warn" id="aocfg-missing">
          {t('aocfg.missing', { list: missing.map((r) => slotLabel(r, p.type.capabilities?.modeModel)).join(', ') })}
        </Note>
      ) : (
        <p class="ok-text" id="aocfg-complete">
          {t('aocfg.complete')}
        </p>
      )}
      {!mayDevices ? <p class="muted">{t('aocfg.noDevicesRight')}</p> : null}
      <table class="data" id="slots">
        <thead>
          <tr>
            <th scope="col">{t('aocfg.slot')}</th>
            <th scope="col">{t('aocfg.component')}</th>
            <th scope="col">{t('aocfg.requiredCol')}</th>
            <th scope="col">{t('aocfg.boundTo')}</th>
          </tr>
        </thead>
        <tbody>
          {refs.map((r) => (
            <SlotRow
              key={r.key}
              slot={r}
              type={p.type}
              object={p.object}
              binding={bindings.find((b) => b.componentType === r.componentType && b.componentAccObjNo === r.no)}
              devices={devices.data ?? []}
              onChanged={p.onChanged}
            />
          ))}
        </tbody>
      </table>
    </Section>
  );
}

function SlotRow(p: {
  slot: SlotRef;
  type: cfg.AccessObjectTypeFull;
  object: hw.AccessObject;
  binding: hw.Binding | undefined;
  devices: hw.Device[];
  onChanged: () => void;
}): JSX.Element {
  const r = p.slot;
  const required = slotRequired(p.type.components, r.slot, p.object.props);
  const [device, setDevice] = useState('');
  const [component, setComponent] = useState('');
  const [incomplete, setIncomplete] = useState(false);
  const act = useAction();
  const comps = useResource(
    (signal) => cfg.deviceComponents({ params: { deviceId: Number(device) }, signal }),
    [device],
    { enabled: device !== '' },
  );
  const offered = (comps.data ?? []).filter((c) => c.componentType === r.componentType);
  const mayBind = can('access.config.add');
  const mayUnbind = can('access.config.full');
  const b = p.binding;
  const change = { accessObjectId: p.object.accessObjectId, componentType: r.componentType, componentAccObjNo: r.no };
  return (
    <tr data-slot={r.key} data-bound={b ? `${b.deviceId}:${b.componentDevNo}` : ''}>
      <th scope="row">{slotLabel(r, p.type.capabilities?.modeModel)}</th>
      <td>
        {componentName(r.componentType)} {r.no}
      </td>
      <td>{required ? <Badge tone={b ? 'ok' : 'bad'}>{t('aocfg.required')}</Badge> : r.slot.requiredWhen ? <span class="muted">{t('aocfg.requiredByMode')}</span> : ''}</td>
      <td>
        {b ? (
          <span class="inline">
            {hw.deviceLabel(p.devices.find((d) => d.deviceId === b.deviceId), b.deviceId)}, {componentName(b.componentType)} {b.componentDevNo}
            {mayUnbind ? (
              <>
                <button
                  type="button"
                  data-action="unbind"
                  disabled={act.busy}
                  onClick={() =>
                    void act.run(async () => {
                      await cfg.deleteBinding({ body: { ...change, deviceId: b.deviceId, componentDevNo: b.componentDevNo, allowIncomplete: incomplete || undefined } });
                      p.onChanged();
                    })
                  }
                >
                  {t('aocfg.unbind')}
                </button>
                {act.note && !act.note.ok ? (
                  <label class="check-line">
                    <input type="checkbox" checked={incomplete} onChange={(e) => setIncomplete((e.target as HTMLInputElement).checked)} /> {t('aocfg.allowIncomplete')}
                  </label>
                ) : null}
              </>
            ) : null}
          </span>
        ) : mayBind && p.devices.length ? (
          <span class="inline bind">
            <select aria-label={t('aocfg.device')} data-bind="device" value={device} onChange={(e) => (setDevice((e.target as HTMLSelectElement).value), setComponent(''))}>
              <Options items={p.devices} value={(d) => d.deviceId} label={(d) => hw.deviceLabel(d)} none={t('aocfg.chooseDevice')} />
            </select>
            {device ? (
              <select aria-label={t('aocfg.component')} data-bind="component" value={component} onChange={(e) => setComponent((e.target as HTMLSelectElement).value)}>
                <option value="">{t('aocfg.chooseComponent')}</option>
                {offered.map((c) => (
                  <option key={c.componentDevNo} value={c.componentDevNo}>
                    {componentName(c.componentType)} {c.componentDevNo}
                  </option>
                ))}
              </select>
            ) : null}
            <button
              type="button"
              data-action="bind"
              disabled={act.busy || device === '' || component === ''}
              onClick={() =>
                void act.run(async () => {
                  await cfg.createBinding({ body: { ...change, deviceId: Number(device), componentDevNo: Number(component) } });
                  p.onChanged();
                })
              }
            >
              {t('aocfg.bind')}
            </button>
          </span>
        ) : (
          <span class="muted">{t('aocfg.unbound')}</span>
        )}
        <Outcome note={act.note} />
      </td>
    </tr>
  );
}

/** The object's tags: plain ones that passes link to, and functional ones that bind policies. */
function TagsSection(p: { object: hw.AccessObject }): JSX.Element {
  const [refresh, setRefresh] = useState(0);
  const tags = useResource((signal) => cfg.objectTags({ params: { accessObjectId: p.object.accessObjectId }, signal }), [p.object.accessObjectId, refresh]);
  const [draft, setDraft] = useState<string[] | null>(null);
  const [adding, setAdding] = useState('');
  const act = useAction();
  const may = can('access.config.full');
  const list = draft ?? (tags.data ?? []).map((x) => x.tag);
  const save = () =>
    void act.run(async () => {
      await cfg.setObjectTags({ params: { accessObjectId: p.object.accessObjectId }, body: { tags: list } });
      setDraft(null);
      setRefresh((r) => r + 1);
      return t('adm.saved');
    });
  return (
    <Section title={t('aocfg.tags')} id="aocfg-tags">
      <Loaded r={tags}>
        {() => (
          <>
            <ul class="chips" id="tags">
              {list.map((tag) => {
                const pol = policyOfTag(tag);
                return (
                  <li key={tag} class={pol ? 'policy' : undefined} data-tag={tag} title={pol ? t(`pol.kind.${pol.kind}`) : t('aocfg.plainTag')}>
                    {tag}
                    {may ? (
                      <button type="button" aria-label={t('aocfg.dropTag', { tag })} onClick={() => setDraft(list.filter((x) => x !== tag))}>
                        ×
                      </button>
                    ) : null}
                  </li>
                );
              })}
              {!list.length ? <li class="muted">{t('adm.none')}</li> : null}
            </ul>
            {may ? (
              <div class="inline">
                <input
                  type="text"
                  id="tag-input"
                  aria-label={t('aocfg.newTag')}
                  placeholder={t('aocfg.newTag')}
                  value={adding}
                  onInput={(e) => setAdding((e.target as HTMLInputElement).value)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter' && adding.trim()) {
                      e.preventDefault();
                      setDraft([...list.filter((x) => x !== adding.trim()), adding.trim()]);
                      setAdding('');
                    }
                  }}
                />
                <button
                  type="button"
                  id="tag-add"
                  disabled={!adding.trim()}
                  onClick={() => {
                    setDraft([...list.filter((x) => x !== adding.trim()), adding.trim()]);
                    setAdding('');
                  }}
                >
                  {t('aocfg.addTag')}
                </button>
                {draft ? (
                  <button type="button" class="primary" id="tags-save" disabled={act.busy} onClick={save}>
                    {t('form.save')}
                  </button>
                ) : null}
                <Outcome note={act.note} />
              </div>
            ) : null}
            <p class="hint">{t('aocfg.tagsHint')}</p>
            <TagPrefixes prefixes={Object.values(POLICY_TAGS).flat()} />
          </>
        )}
      </Loaded>
    </Section>
  );
}
