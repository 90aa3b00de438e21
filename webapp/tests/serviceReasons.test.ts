import { describe, expect, it } from 'vitest';
import { serviceReasonWords } from '../src/core/serviceReasons';

describe('the OSDP line service reasons in words', () => {
  it.each([
    ['route_confirmed', 'устройство ответило по новому маршруту'],
    ['reconcile', 'сверка маршрутов устройств'],
    ['signal', 'остановка по команде системы'],
    ['invalid pending key format', 'новый ключ записан в неверном формате'],
    [' timeout waiting for secure restart ', 'устройство не перезапустило защищённый канал за отведённое время'],
    ['the reader takes neither the new key nor the default key: it holds another key', 'считыватель не принимает ни новый ключ, ни ключ по умолчанию: в нём записан другой ключ'],
    ['keyset refused by the device (NAK 5)', 'устройство отказалось принять ключ (код отказа 5)'],
    ['the new key cannot be kept in the secret store: нет места', 'новый ключ не удалось сохранить в хранилище секретов: нет места'],
    ['the new key cannot be kept: disk full', 'новый ключ не удалось сохранить: disk full'],
  ])('%s', (reason, words) => {
    expect(serviceReasonWords(reason)).toBe(words);
  });

  it('the speed repair refused on a split ring line says why in words', async () => {
    const { fixBaudOutcome, fixBaudStep, newFixBaud } = await import('../src/pages/maintenance/operations');
    const s = fixBaudStep(newFixBaud(1, 0), { instance: 'i-1', eventType: 'fix_baud_blocked', data: { lineNo: 1, reason: 'line_split_broadcast_forbidden' } });
    expect(fixBaudOutcome(s)).toBe('Не выполнено: кольцо линии разорвано, а широковещательные команды в нём запрещены');
  });

  it('leaves a reason it has no words for to the caller', () => {
    expect(serviceReasonWords('something new')).toBeUndefined();
  });

  it('the journal shows them for a context reason, the dictionary first', async () => {
    const { contextValue, meta } = await import('../src/pages/journal/shared');
    meta.value = { dictionary: { aliases: { reason: 'journal.operationReason' }, values: { 'journal.operationReason': { echo_lost: 'Потеря эхо-ответа' } } } } as never;
    expect(contextValue('reason', 'echo_lost')).toBe('Потеря эхо-ответа');
    expect(contextValue('reason', 'route_confirmed')).toBe('устройство ответило по новому маршруту');
    expect(contextValue('reason', 'timeout waiting for secure restart')).toBe('устройство не перезапустило защищённый канал за отведённое время');
    expect(contextValue('reason', 'something new')).toBe('something new');
  });
});
