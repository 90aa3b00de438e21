// The rules the administration pages apply before the server does: card codes, custom field
// values, what a pass opens, the slots an object still needs, schedules, the import's rows and
// parts, period rules, server messages in the catalogue's words and the rights grid.
import { describe, expect, it } from 'vitest';
import { copiedFromText, scheduleSourceOf } from '../src/pages/access/ObjectEditor';
import { paramsOfMessage, slotRefs, unconfigured } from '../src/core/aoRules';
import { normalizeCardCode } from '../src/core/cardCode';
import { csvLine, decodeBytes, guessDelimiter, hasUnreadable, parseCsv } from '../src/core/csv';
import type { TypeDefinition, TypeParam } from '../src/core/endpoints/accessConfig';
import type { Binding } from '../src/core/endpoints/hw';
import type { FieldDefinition, ImportResult } from '../src/core/endpoints/persons';
import { policyOfTag } from '../src/core/endpoints/policies';
import { passGrants } from '../src/core/grants';
import { PersonIndex } from '../src/core/personIndex';
import { serverText, t } from '../src/core/i18n';
import { buildOptions, buildRows, importInParts, prepare, rowProblem, type ImportSettings } from '../src/core/importPlan';
import { addMonths, resolvePeriod } from '../src/core/periodRule';
import { canonicalFieldValue } from '../src/core/personFields';
import { ALWAYS_OPEN, intervals, meaningOn, profileOf, setSlots } from '../src/core/schedule';
import { parseIntervals } from '../src/ui/DayProfile';
import { areasOf, levelIn, withLevel } from '../src/ui/RightsGrid';

describe('card codes', () => {
  it.each([
    ['12345678', '', '00bc614e'],
    ['12345678', 'auto', '00bc614e'],
    ['12345678', 'dec', '00bc614e'],
    ['12345678', 'hex', '12345678'],
    ['4294967295', '', 'ffffffff'],
    ['18446744073709551615', '', 'ffffffffffffffff'],
    ['0x1A2B', '', '00001a2b'],
    ['  0X00ab  ', '', '000000ab'],
    ['ABCDEF012', '', '0abcdef012'],
    ['000000000000FF', 'hex', '000000ff'],
    ['0', '', '00000000'],
    ['169552957', 'auto', '0a1b2c3d'],
  ])('%s read as "%s" is stored as %s', (raw, format, want) => {
    const n = normalizeCardCode(raw, format);
    expect(n).toMatchObject({ ok: true, code: want });
  });

  it.each([
    ['18446744073709551616', '', 'код карты "18446744073709551616" слишком длинный'],
    ['0x', 'hex', 'пустой код карты'],
    ['   ', '', 'пустой код карты'],
    ['12 34', '', 'код карты "12 34" содержит недопустимые символы'],
    ['0x10', 'dec', 'код карты "0x10" не является десятичным числом'],
    ['10', 'HEX', 'неизвестный формат кодов карт "HEX"'],
    ['12g4', 'hex', 'код карты "12g4" содержит недопустимые символы'],
  ])('%s read as "%s" is refused: %s', (raw, format, message) => {
    expect(normalizeCardCode(raw, format)).toEqual({ ok: false, error: message });
  });

  it('gives the decimal value of the stored code', () => {
    expect(normalizeCardCode('0a1b2c3d', 'hex')).toMatchObject({ decimal: '169552957' });
  });
});

describe('custom field values', () => {
  const def = (dataType: FieldDefinition['dataType'], enumOptions?: string[]) => ({ name: 'Отдел', dataType, enumOptions });
  it.each([
    ['integer', '+007', '7'],
    ['integer', '-0', '0'],
    ['boolean', 'TRUE', 'true'],
    ['boolean', '0', 'false'],
    ['string', '  Иванова ', 'Иванова'],
    ['integer', '   ', ''],
  ] as const)('%s "%s" is stored as "%s"', (type, raw, want) => {
    expect(canonicalFieldValue(raw, def(type))).toEqual({ ok: true, value: want });
  });

  it('matches an enum option in any letter case and stores its spelling', () => {
    expect(canonicalFieldValue(' red ', def('enum', ['Red', 'Blue']))).toEqual({ ok: true, value: 'Red' });
    expect(canonicalFieldValue('green', def('enum', ['Red']))).toEqual({ ok: false, error: 'field "Отдел" contains an unknown enum option' });
  });

  it.each([
    ['integer', '1.5', 'field "Отдел" must be an integer'],
    ['integer', '9223372036854775808', 'field "Отдел" must be an integer'],
    ['boolean', 'yes', 'field "Отдел" must be true or false'],
  ] as const)('%s "%s" is refused with the server\'s text', (type, raw, message) => {
    expect(canonicalFieldValue(raw, def(type))).toEqual({ ok: false, error: message });
  });
});

describe('what a pass opens', () => {
  const objects = [
    { accessObjectId: 1, name: 'Главный вход', type: 'door', enabled: true },
    { accessObjectId: 2, name: 'Склад', type: 'door', enabled: true },
    { accessObjectId: 3, name: 'Турникет', type: 'turnstile', enabled: true },
    { accessObjectId: 4, name: 'Архив', type: 'door', enabled: true },
  ];
  const tags: Record<number, string[]> = { 1: ['office'], 2: ['office', 'route:night'], 3: ['Office', 'route:Night'], 4: [] };
  const grants = (links: Parameters<typeof passGrants>[0]) => passGrants(links, objects, (id) => tags[id] ?? []);

  it('reaches objects by direct link, by a tag compared as stored, and by a route tag', () => {
    const g = grants({ accessObjects: [{ accessObjectId: 4, components: [] }], tags: [{ tag: 'office' }], routes: [{ route: 'Night' }] });
    expect(g.map((x) => [x.accessObjectId, x.via.map((v) => v.kind)])).toEqual([
      [4, ['accessObject']],
      [1, ['tag']],
      [2, ['tag']],
      [3, ['route']],
    ]);
  });

  it('lets a direct link with readers decide alone, and keeps a tag class for the object type', () => {
    const g = grants({
      accessObjects: [{ accessObjectId: 1, components: [1, 0] }],
      tags: [{ tag: 'office', accessClasses: { door: 'In' } }],
      routes: [],
    });
    expect(g.find((x) => x.accessObjectId === 1)!.via).toEqual([{ kind: 'accessObject', components: [0, 1] }]);
    expect(g.find((x) => x.accessObjectId === 2)!.via).toEqual([{ kind: 'tag', tag: 'office', accessClass: 'in' }]);
  });

  it('leaves out a link to an object that no longer exists', () => {
    expect(grants({ accessObjects: [{ accessObjectId: 99 }], tags: [], routes: [] })).toEqual([]);
  });

  it.each([
    [' Perimeter: Hall A ', { kind: 'perimeter', name: 'Hall A' }],
    ['CONDITION_REQUIRE_ABSENT:night', { kind: 'condition', prefix: 'condition_require_absent:', name: 'night' }],
    ['condition_require:night', { kind: 'condition', prefix: 'condition_require:', name: 'night' }],
    ['perimeters:x', null],
  ])('the tag "%s" names %j', (tag, want) => {
    const got = policyOfTag(tag);
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatchObject(want);
  });
});

describe('slots of a type and the unconfigured list', () => {
  const door: TypeDefinition = {
    type: 'door',
    slots: [
      { key: 'reader.main', componentType: 'reader', role: 'read', required: true, direction: 'in' },
      { key: 'relay.lock', componentType: 'relay', role: 'lock', required: true, direction: 'in' },
      { key: 'contact.exitButton', componentType: 'contact', role: 'exitButton', required: true, direction: 'out' },
      { key: 'contact.doorClosed', componentType: 'contact', role: 'doorClosed', required: false, direction: 'none' },
    ],
    params: [],
  };
  const barrier: TypeDefinition = {
    type: 'barrier',
    slots: [
      { key: 'relay.drive', componentType: 'relay', role: 'drive', required: true, direction: 'none' },
      { key: 'relay.close', componentType: 'relay', role: 'driveClose', required: false, direction: 'none', requiredWhen: { param: 'driveMode', in: ['open_close'] } },
    ],
    params: [{ key: 'driveMode', type: 'select', default: 'pulse', options: [{ value: 'pulse' }, { value: 'open_close', title: 'Открыть/закрыть' }] }],
  };
  const bind = (accessObjectId: number, componentType: string, componentAccObjNo: number): Binding => ({ deviceId: 1, componentType, componentDevNo: 0, accessObjectId, componentAccObjNo });
  const defs: Record<string, TypeDefinition> = { door, barrier };

  it('numbers the slots per component type', () => {
    expect(slotRefs(door).map((r) => r.key)).toEqual(['reader:0', 'relay:0', 'contact:0', 'contact:1']);
  });

  it('lists enabled objects with an unbound required slot, and a slot a mode requires', () => {
    const objects = [
      { accessObjectId: 1, type: 'door', enabled: true },
      { accessObjectId: 2, type: 'door', enabled: false },
      { accessObjectId: 3, type: 'barrier', enabled: true, props: { driveMode: 'open_close' } },
      { accessObjectId: 4, type: 'barrier', enabled: true },
      { accessObjectId: 5, type: 'unknown', enabled: true },
    ];
    const bindings = [bind(1, 'reader', 0), bind(1, 'relay', 0), bind(3, 'relay', 0), bind(4, 'relay', 0)];
    const open = unconfigured(objects, (t) => defs[t], bindings);
    expect(open.map((x) => [x.object.accessObjectId, x.missing.map((m) => m.key)])).toEqual([
      [1, ['contact:0']],
      [3, ['relay:1']],
    ]);
    expect(unconfigured(objects, (t) => defs[t], [...bindings, bind(1, 'contact', 0), bind(3, 'relay', 1)])).toEqual([]);
  });

  it('finds the param a refusal names by its label or by the mode it names', () => {
    const params: TypeParam[] = [
      { key: 'localUnlockTimeSec', title: 'Время закрытия замка', type: 'int', min: 0, max: 600 },
      ...barrier.params!,
    ];
    expect(paramsOfMessage('недопустимое значение параметра «Время закрытия замка» объекта доступа door: допустимо от 0 до 600', params)).toEqual(['localUnlockTimeSec']);
    expect(paramsOfMessage('режим «Открыть/закрыть» требует привязки компонента «Привод закрытия»', params)).toEqual(['driveMode']);
    expect(paramsOfMessage('type is required', params)).toEqual([]);
  });
});

describe('schedules', () => {
  it('reads and writes open intervals of the five-minute slots', () => {
    const p = profileOf([
      [8 * 60, 18 * 60],
      [20 * 60, 22 * 60],
    ]);
    expect(p).toHaveLength(288);
    expect(intervals(p)).toEqual([
      [480, 1080],
      [1200, 1320],
    ]);
    expect(intervals(ALWAYS_OPEN)).toEqual([[0, 1440]]);
    expect(intervals('1'.repeat(287))).toEqual([[0, 1440]]); // another length allows at any time
    expect(intervals(setSlots(ALWAYS_OPEN, 0, 288, false))).toEqual([]);
    expect(parseIntervals('08:00-18:00, 20:00–22:00')).toEqual([
      [480, 1080],
      [1200, 1320],
    ]);
    expect(parseIntervals('18:00-08:00')).toBeNull();
  });

  const schedule = { profiles: { normal: profileOf([[540, 1080]]), short: profileOf([[540, 900]]), extended: ALWAYS_OPEN }, useProductionCalendar: true };
  const days = { '2026-01-01': 'holiday', '2026-01-10': 'weekend', '2026-02-20': 'short' } as const;

  it.each([
    ['2026-01-01', {}, { kind: 'calendarClosed', dayType: 'holiday' }],
    ['2026-01-10', {}, { kind: 'calendarClosed', dayType: 'weekend' }],
    ['2026-01-01', { ignoreTime: true }, { kind: 'ignoreTime' }],
    ['2026-02-20', { timeMode: 'short' }, { kind: 'open', dayType: 'short', profile: 'short', intervals: [[540, 900]] }],
    ['2026-03-02', { timeMode: 'Short' }, { kind: 'open', dayType: 'workday', profile: 'normal', intervals: [[540, 1080]] }],
  ] as const)('on %s a pass %j meets %j', (date, pass, want) => {
    expect(meaningOn(date, schedule, days, pass)).toMatchObject(want);
  });

  it('does not close a holiday for an object that ignores the calendar', () => {
    expect(meaningOn('2026-01-01', { ...schedule, useProductionCalendar: false }, days)).toMatchObject({ kind: 'open', dayType: 'holiday' });
  });
});

describe('period rules', () => {
  it.each([
    ['today', '2026-08-31', { from: '2026-08-31', to: '2026-08-31' }],
    ['tomorrow', '2026-12-31', { from: '2027-01-01', to: '2027-01-01' }],
    ['week', '2026-12-28', { from: '2026-12-28', to: '2027-01-03' }],
    ['6m', '2026-08-31', { from: '2026-08-31', to: '2027-02-28' }],
    ['1y', '2028-02-29', { from: '2028-02-29', to: '2029-02-28' }],
    ['unlimited', '2026-01-01', {}],
  ])('%s from %s gives %j', (rule, today, want) => {
    expect(resolvePeriod(rule, today)).toEqual(want);
  });

  it('takes an until-date only when it is not past', () => {
    expect(resolvePeriod('until_date', '2026-05-01', '2026-04-30')).toBeNull();
    expect(resolvePeriod('until_date', '2026-05-01', '2026-05-01')).toEqual({ from: '2026-05-01', to: '2026-05-01' });
    expect(addMonths('2026-01-31', 1)).toBe('2026-02-28');
  });
});

describe('the import', () => {
  const defs: FieldDefinition[] = [
    { fieldDefinitionId: 1, name: 'Отдел', dataType: 'enum', enumOptions: ['ИТ', 'Охрана'] },
    { fieldDefinitionId: 2, name: 'Таб', dataType: 'string', unique: true },
  ];

  it('reads CSV with quotes, a byte-order mark, CRLF and blank lines', () => {
    const text = '\ufeffФамилия;Имя;Карта;Отдел\r\n"Иванова";"Мария";169552957;ИТ\r\n\r\nПетров;"Пётр ""Младший""";0xAB;Кадры\n';
    expect(guessDelimiter(text)).toBe(';');
    const records = parseCsv(text, ';');
    expect(records.map((r) => r.line)).toEqual([1, 2, 4]);
    expect(records[2]!.fields).toEqual(['Петров', 'Пётр "Младший"', '0xAB', 'Кадры']);
    expect(csvLine(['a;b', 'c"d', 3])).toBe('"a;b";"c""d";3');
  });

  const settings: ImportSettings = {
    delimiter: ';',
    header: true,
    cardFormat: 'auto',
    personFieldTemplateId: 5,
    columns: { Фамилия: { kind: 'name' }, Имя: { kind: 'name' }, Карта: { kind: 'card' }, Отдел: { kind: 'field', name: 'Отдел' }, Цвет: { kind: 'field', name: 'Цвет', dataType: 'enum' } },
  };
  const source = prepare(
    parseCsv('Фамилия;Имя;Карта;Отдел;Цвет\nИванова;Мария;169552957;ит;Red\n;;123;ИТ;red\nПетров;Пётр;12 34;Охрана;Blue\nСидоров;Иван;;Кадры;\n', ';'),
    true,
  );

  it('builds the rows and options the server takes: names joined, cards split, a new enum column with the file\'s values', () => {
    const rows = buildRows(source, settings);
    expect(rows[0]).toEqual({ displayName: 'Иванова Мария', cards: ['169552957'], fields: { Отдел: 'ит', Цвет: 'Red' } });
    expect(rows[2]!.cards).toEqual(['12 34']);
    const o = buildOptions(settings, rows, defs);
    expect(o.fieldDefinitions).toEqual([{ name: 'Отдел' }, { name: 'Цвет', dataType: 'enum', enumOptions: ['Red', 'Blue'] }]);
    expect(o.personFieldTemplateId).toBe(5);
  });

  it('gives each row the refusal the server would give where it is known', () => {
    const rows = buildRows(source, { ...settings, columns: { ...settings.columns, Карта: { kind: 'ignore' }, Код: { kind: 'card' } } });
    const problems = buildRows(source, settings).map((r) => rowProblem(r, settings, defs));
    expect(problems).toEqual([
      undefined,
      'Пустое ФИО',
      'код карты "12 34" содержит недопустимые символы',
      'Значение «Кадры» не входит в перечисление поля «Отдел» (допустимые: ИТ, Охрана)',
    ]);
    expect(rowProblem({ displayName: 'А', cards: ['12ab'] }, { ...settings, cardFormat: 'dec' }, defs)).toBe('код карты "12ab" не является десятичным числом');
    expect(rowProblem({ displayName: 'А', fields: { Отдел: 'Кадры' } }, { ...settings, allowEnumExtension: true }, defs)).toBeUndefined();
    expect(rows[0]!.cards).toBeUndefined();
  });

  it('sends the rows in parts in order, with every row result at its place in the file', async () => {
    const rows = Array.from({ length: 7 }, (_, i) => ({ displayName: `P${i}` }));
    const sent: string[][] = [];
    const progress: number[] = [];
    const result = await importInParts(
      rows,
      {},
      async (body): Promise<ImportResult> => {
        sent.push(body.rows.map((r) => r.displayName));
        return {
          created: body.rows.length - 1,
          updated: 0,
          skipped: 0,
          errors: 1,
          identifiersCreated: 0,
          fieldsCreated: 0,
          rows: body.rows.map((_, i) => (i === 1 ? { index: i, status: 'error', message: 'Пустое ФИО' } : { index: i, status: 'created', personId: 100 + i })),
        };
      },
      (p) => progress.push(p.done),
      new AbortController().signal,
      3,
    );
    expect(sent).toEqual([['P0', 'P1', 'P2'], ['P3', 'P4', 'P5'], ['P6']]);
    expect(progress).toEqual([3, 6, 7]);
    expect(result.errors).toBe(3);
    expect(result.rows.filter((r) => r.status === 'error').map((r) => r.index)).toEqual([1, 4]);
    expect(result.rows).toHaveLength(6 + 1);
  });

  it('reads a file by its bytes: UTF-8 only when the bytes are UTF-8, Windows-1251 when chosen', () => {
    const cp1251 = new Uint8Array([0xc8, 0xe2, 0xe0, 0xed, 0xee, 0xe2, 0xe0, 0x3b, 0x31, 0x0a]); // "Иванова;1\n"
    expect(decodeBytes(cp1251, 'utf-8')).toBeNull();
    expect(decodeBytes(cp1251, 'windows-1251')).toBe('Иванова;1\n');
    expect(decodeBytes(new TextEncoder().encode('Иванова;1\n'), 'utf-8')).toBe('Иванова;1\n');
    expect(hasUnreadable('Иван\ufffdва')).toBe(true);
    expect(rowProblem({ displayName: '\ufffd\ufffd\ufffd' }, settings, defs)).toBe(t('imp.unreadable'));
    expect(rowProblem({ displayName: 'Иванова', fields: { Отдел: '\ufffd' } }, settings, defs)).toBe(t('imp.unreadable'));
  });

  it('never sends a row with unreadable text: it fails in place, the others go', async () => {
    const rows = [{ displayName: 'Иванова' }, { displayName: '\ufffd\ufffd' }, { displayName: 'Петров', cards: ['\ufffd1'] }, { displayName: 'Сидоров' }];
    const sent: string[][] = [];
    const result = await importInParts(
      rows,
      {},
      async (body): Promise<ImportResult> => {
        sent.push(body.rows.map((r) => r.displayName));
        return { created: body.rows.length, updated: 0, skipped: 0, errors: 0, identifiersCreated: 0, fieldsCreated: 0, rows: body.rows.map((_, i) => ({ index: i, status: 'created', personId: 10 + i })) };
      },
      () => undefined,
      new AbortController().signal,
      2,
    );
    expect(sent).toEqual([['Иванова'], ['Сидоров']]);
    expect(result.rows.map((r) => [r.index, r.status])).toEqual([
      [0, 'created'],
      [1, 'error'],
      [2, 'error'],
      [3, 'created'],
    ]);
    expect(result.errors).toBe(2);
    expect(result.rows[1]!.message).toBe(t('imp.unreadable'));
  });

  it('stops at a part the server refuses as a whole, keeping the parts before it', async () => {
    let calls = 0;
    await expect(
      importInParts(
        Array.from({ length: 4 }, () => ({ displayName: 'x' })),
        {},
        async () => {
          calls++;
          if (calls === 2) throw new Error('недостаточно прав для создания персон (iam.persons.add)');
          return { created: 2, updated: 0, skipped: 0, errors: 0, identifiersCreated: 0, fieldsCreated: 0, rows: [] };
        },
        () => undefined,
        new AbortController().signal,
        2,
      ),
    ).rejects.toThrow('iam.persons.add');
    expect(calls).toBe(2);
  });
});

describe('server messages in the catalogue\'s words', () => {
  it.each([
    ['signal: killed', 'процесс принудительно завершён (сигнал KILL)'],
    ['exit status 2', 'процесс завершился с кодом 2'],
    ['XYZ-1 read-only UDP broadcast scan completed; targets: 10.0.0.255:1901', 'Поиск завершён (широковещательный UDP, адаптеры не меняются); адреса: 10.0.0.255:1901'],
    ['field cannot become required: 3 persons have no value', 'Поле нельзя сделать обязательным: у 3 персон нет значения'],
    ['field "Отдел" must be an integer', 'Поле "Отдел": нужно целое число'],
    ['identifier "card" "0a1b2c3d" is already in use by identifierId 5', 'Код "0a1b2c3d" уже используется (идентификатор №5)'],
    ['zone is required', 'Укажите зону присутствия'],
    ['Пустое ФИО', 'Пустое ФИО'],
  ])('%s', (message, want) => {
    expect(serverText(message)).toBe(want);
  });
});

describe('the rights grid', () => {
  const registry = ['read', 'issue_tpl', 'add', 'full'].map((level, i) => ({ key: `iam.passes.${level}`, domain: 'iam', area: 'iam.passes', level, rank: i + 1, titleRu: `Пропуска и идентификаторы — ${level}` }));
  registry.push({ key: 'journal.events.read', domain: 'journal', area: 'journal.events', level: 'read', rank: 1, titleRu: 'Журнал: события и отчёты — Чтение' });
  const [passes, events] = areasOf(registry);

  it('holds one level per area, the highest given', () => {
    expect(passes!.title).toBe('Пропуска и идентификаторы');
    expect(levelIn(['iam.passes.read', 'iam.passes.add'], passes!)).toBe('add');
    expect(withLevel(['journal.events.read', 'iam.passes.read'], passes!, 'full')).toEqual(['iam.passes.full', 'journal.events.read']);
    expect(withLevel(['journal.events.read', 'iam.passes.read'], events!, '')).toEqual(['iam.passes.read']);
  });
});

describe('the person index', () => {
  const list = [
    { personId: 3, state: 'active', displayName: 'Иванова Мария' },
    { personId: 1, state: 'suspended', displayName: 'Петров Иван' },
    { personId: 2, state: 'active', displayName: 'Андреев Олег' },
    { personId: 4, state: 'active', displayName: '' },
  ] as const;
  const ix = new PersonIndex(list.map((x) => ({ ...x })));
  const ids = (q: Parameters<PersonIndex['query']>[0]) => ix.query(q).rows.map((p) => p.personId);

  it('finds a part of the name in any letter case, by state and among given ids, counting them all', () => {
    expect(ids({ name: ' ИВАН ', offset: 0, limit: 10 })).toEqual([1, 3]);
    expect(ix.query({ name: 'иван', state: 'active', offset: 0, limit: 10 })).toMatchObject({ total: 1 });
    expect(ids({ ids: [2, 4, 99], offset: 0, limit: 10 })).toEqual([2, 4]);
    expect(ids({ name: 'персона 4', offset: 0, limit: 10 })).toEqual([4]);
  });

  it('pages and sorts the whole answer', () => {
    expect(ix.query({ offset: 1, limit: 2 })).toEqual({ rows: [expect.objectContaining({ personId: 2 }), expect.objectContaining({ personId: 3 })], total: 4 });
    expect(ids({ offset: 0, limit: 10, sort: { key: 'name', dir: 'asc' } })).toEqual([2, 3, 4, 1]);
    expect(ids({ offset: 0, limit: 2, sort: { key: 'name', dir: 'desc' } })).toEqual([1, 4]);
    expect(ids({ offset: 0, limit: 10, sort: { key: 'state', dir: 'asc' } })).toEqual([2, 3, 4, 1]);
  });
});

describe('the person list source', () => {
  it('reads the list once, searches it, and reads it afresh after a change made here', async () => {
    const { ApiClient, setApiClient } = await import('../src/core/api');
    const { invalidatePersonList, loadPersonList, queryPersons } = await import('../src/core/personsSource');
    let reads = 0;
    let list = [{ personId: 1, state: 'active', displayName: 'Иванова Мария' }];
    setApiClient(
      new ApiClient(async (url) => {
        if (url.endsWith('/api/perm/api/v1/persons')) reads++;
        return new Response(JSON.stringify(list), { status: 200 });
      }),
    );
    expect(await loadPersonList()).toEqual({ load: 0, total: 1, complete: true });
    expect((await queryPersons({ name: 'мария', offset: 0, limit: 10 })).total).toBe(1);
    expect(reads).toBe(1);
    list = [...list, { personId: 2, state: 'active', displayName: 'Петрова Мария' }];
    expect((await queryPersons({ name: 'мария', offset: 0, limit: 10 })).total).toBe(1);
    invalidatePersonList();
    expect((await queryPersons({ name: 'мария', offset: 0, limit: 10 })).total).toBe(2);
    expect(reads).toBe(2);
  });
});

describe('a schedule copied from a time template', () => {
  it('names the template and the day of the copy, and says later changes do not apply', () => {
    const source = scheduleSourceOf({ timeProfiles: {}, scheduleSource: { templateId: 3, name: 'Рабочее время', copiedAt: '2026-12-17T10:00:00Z' } });
    expect(source).toEqual({ templateId: 3, name: 'Рабочее время', copiedAt: '2026-12-17T10:00:00Z' });
    const words = copiedFromText(source!);
    expect(words).toContain('«Рабочее время»');
    expect(words).toContain('17.12.2026');
    expect(words).toContain('не применяются');
  });

  it('reads no origin from a schedule written by hand or a broken record', () => {
    expect(scheduleSourceOf({ timeProfiles: {} })).toBeUndefined();
    expect(scheduleSourceOf({ scheduleSource: { name: 'x' } })).toBeUndefined();
    expect(scheduleSourceOf(undefined)).toBeUndefined();
  });
});
